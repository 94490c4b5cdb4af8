// Byte streams and packet connections: the asynchronous interfaces that every
// module reads and writes through.
//
// Threading: an implementation allows one read and one write in flight at the
// same time and may be called from any executor; it synchronises internally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/task.h"
#include "net/addr.h"

namespace net {

using base::Error;
using base::Task;

struct IOResult {
  std::size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Returns n > 0 bytes, or an error, or both (bytes that came with the end).
  // A normal end of the source is base::eof().
  virtual Task<IOResult> read(std::span<std::uint8_t> buf) = 0;
  // Reads as read() does, filling the pieces in order. A reader that can
  // hands them all to the system in one call; this one reads into the first.
  virtual Task<IOResult> readVectored(std::span<const std::span<std::uint8_t>> pieces);
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf, or returns the error with the count written before it.
  virtual Task<IOResult> write(std::span<const std::uint8_t> buf) = 0;
  // Writes all of the pieces in order, as write() does with one. A writer
  // that can hands them to the system in one call; this one writes each.
  virtual Task<IOResult> writeVectored(std::span<const std::span<const std::uint8_t>> pieces);
};

// Fills buf completely. A source that ends before the first byte gives
// base::eof(), one that ends part-way base::unexpectedEOF(); other errors are
// returned as they come.
Task<Error> readFull(Reader& r, std::span<std::uint8_t> buf);

class Stream : public Reader, public Writer {
 public:
  // Makes pending and later operations fail; never waits.
  virtual Error close() = 0;
  // Half-close: the peer reads end of stream after the bytes already
  // written; reading here goes on. A stream that cannot do this returns an
  // error and stays as it was.
  virtual Error closeWrite() { return Error::New("half-close not supported"); }
  // Ends the stream so that the peer learns it was cut short rather than
  // finished (a reset, where the stream has one); never waits.
  virtual Error abort() { return close(); }
};

// A byte-stream network connection with deadlines. A deadline of
// base::noDeadline clears it; an operation still pending when its deadline
// passes fails with base::timeout(), and so does one started after it.
class Conn : public Stream {
 public:
  virtual Error setDeadline(base::TimePoint t) = 0;
  virtual Error setReadDeadline(base::TimePoint t) = 0;
  virtual Error setWriteDeadline(base::TimePoint t) = 0;
  virtual Endpoint localAddr() const = 0;
  virtual Endpoint remoteAddr() const = 0;
};

struct PacketResult {
  std::size_t n = 0;
  Endpoint from;
  Error err;
};

// The datagram-socket interface that QUIC runs on: plain UDP, obfuscated UDP,
// the video-call disguise, emulated TCP.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Task<PacketResult> readFrom(std::span<std::uint8_t> buf) = 0;
  virtual Task<IOResult> writeTo(std::span<const std::uint8_t> buf, const Endpoint& to) = 0;
  virtual Error close() = 0;
  virtual Endpoint localAddr() const = 0;
  virtual Error setDeadline(base::TimePoint t) = 0;
  virtual Error setReadDeadline(base::TimePoint t) = 0;
  virtual Error setWriteDeadline(base::TimePoint t) = 0;
  // Socket access, forwarded to the underlying socket.
  virtual Error setReadBuffer(int bytes) = 0;
  virtual Error setWriteBuffer(int bytes) = 0;
  // The descriptor of the underlying socket, or -1.
  virtual int nativeHandle() const = 0;
  // The layer above has taken a packet from peer as one of its own, a
  // packet a stranger could not have made: peer received what was sent to
  // its address and answered it. A packet connection that holds resources
  // for peers not known yet may count this one as known from now on. Told
  // once per connection of the layer above, from any executor; by default
  // nothing happens.
  virtual void peerProved(const Endpoint& /*peer*/) {}
};

}  // namespace net
