// Copy loops that join two byte streams. None of them closes anything: the
// caller closes both ends after the call returns, which ends the direction
// still running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "net/stream.h"

namespace utils {

inline constexpr std::size_t copyBufferSize = 65535;

// Called with the size of every chunk before it is written; Pipe2Way negates
// the counts of the second direction. May run concurrently with itself.
using ByteCountFunc = std::function<void(std::int64_t)>;

// Copies src to dst until a read or write fails; returns that error
// (base::eof() for a normal end of src).
base::Task<base::Error> Pipe(net::Reader& src, net::Writer& dst, const ByteCountFunc& callback);

// Copies both ways; returns the first error of either direction. Positive
// counts are bytes from rw1 to rw2, negative counts bytes from rw2 to rw1.
base::Task<base::Error> Pipe2Way(std::shared_ptr<net::Stream> rw1, std::shared_ptr<net::Stream> rw2,
                                 ByteCountFunc callback);

// Copies both ways between a local connection and a tunnel stream. With a
// non-zero timeout, the local connection's deadline is pushed to now+timeout
// before every read from it and after every write to it, so only inactivity
// in both directions ends the copy (with base::timeout()).
base::Task<base::Error> PipePairWithTimeout(std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Stream> stream,
                                            base::Duration timeout);

}  // namespace utils
