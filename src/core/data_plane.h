// Copy loops that join two byte streams. A normal end of one side is passed on
// as a half-close of the other, so an application that shuts down its write
// side still gets its answer. A two-way copy owns its two directions: on an
// error it ends both sides (endPair), which stops the direction still
// running, and returns once that one has ended too; so does it when the task
// that awaits it is cancelled, and returns the cancellation as its error
// rather than throwing it. After a normal end of both directions nothing is
// closed: the caller ends the pair (endPair again after an error does no
// harm).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "net/stream.h"

namespace core {

// The largest read a copy loop makes, and the one it makes while its source
// trickles or sits idle: after this many reads in a row that brought less.
inline constexpr std::size_t copyBufferSize = 65535;
inline constexpr std::size_t idleCopyBufferSize = 512;
inline constexpr int shortReadsBeforeIdleCopyBuffer = 4;
// At most this many pieces of a stream's buffer go to one vectored read or
// write.
inline constexpr std::size_t inPlacePieces = 8;

// Called with the size of every chunk before it is written; Pipe2Way negates
// the counts of the second direction. May run concurrently with itself.
using ByteCountFunc = std::function<void(std::int64_t)>;

// Copies src to dst until a read or write fails; returns that error
// (base::eof() for a normal end of src).
base::Task<base::Error> Pipe(net::Reader& src, net::Writer& dst, const ByteCountFunc& callback);

// Copies both ways. The end of one side's data half-closes the other side
// and the opposite direction carries on; returns base::eof() once both
// directions have ended so, or the first other error of either direction
// (then at once). Positive counts are bytes from rw1 to rw2, negative counts
// bytes from rw2 to rw1.
base::Task<base::Error> Pipe2Way(std::shared_ptr<net::Stream> rw1, std::shared_ptr<net::Stream> rw2,
                                 ByteCountFunc callback);

// Copies both ways between a local connection and a tunnel connection, ending
// as Pipe2Way does. With a non-zero timeout the pair ends with
// base::timeout() after that long without traffic in either direction: the
// local connection's read deadline is pushed to now+timeout before every
// read from it (once the tunnel has room for what it reads: an upload the
// tunnel holds back is no silence of the local side) and after every write
// to it, and once the local side has finished sending, the tunnel's read
// deadline is pushed likewise. Each write to the local connection has a
// deadline of its own, now+timeout set right before it: an answer that comes
// while an upload waits for the tunnel is written in full, and an
// application that stops reading for the timeout ends the pair.
base::Task<base::Error> PipePairWithTimeout(std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Conn> stream,
                                            base::Duration timeout);

// Ends both sides after a copy: closed normally when it ended with both ends
// of stream, aborted otherwise, so that no peer takes a cut transfer for a
// complete one.
void endPair(net::Stream& local, net::Stream& remote, const base::Error& copyErr);

}  // namespace core
