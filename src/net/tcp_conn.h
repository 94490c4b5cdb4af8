// A TCP connection as a net::Conn, with Go-like deadlines.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "base/context_pool.h"
#include "base/result.h"
#include "net/closing.h"
#include "net/deadline.h"
#include "net/stream.h"

namespace net {

class TCPConn final : public Conn, public std::enable_shared_from_this<TCPConn> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  static std::shared_ptr<TCPConn> make(Socket s);

  Task<IOResult> read(std::span<std::uint8_t> buf) override;
  // One system call for all the pieces (readv).
  Task<IOResult> readVectored(std::span<const std::span<std::uint8_t>> pieces) override;
  Task<IOResult> write(std::span<const std::uint8_t> buf) override;
  // One system call for as many pieces as it takes (writev).
  Task<IOResult> writeVectored(std::span<const std::span<const std::uint8_t>> pieces) override;
  Error close() override;
  // Half-close: the peer reads end of stream, we can still read.
  Error closeWrite() override;
  // Closes with a reset (linger 0): unsent bytes are dropped and the peer's
  // next operation fails instead of meeting end of stream.
  Error abort() override;

  Error setDeadline(base::TimePoint t) override;
  Error setReadDeadline(base::TimePoint t) override;
  Error setWriteDeadline(base::TimePoint t) override;
  Endpoint localAddr() const override { return local_; }
  Endpoint remoteAddr() const override { return remote_; }

  int nativeHandle() { return socket_.native_handle(); }
  // Serialises the socket's work; on a pinned context, the context itself.
  const base::Serial& serial() const { return serial_; }

  explicit TCPConn(Socket s);  // use make()

 private:
  template <class Buffers>
  Task<IOResult> readOnStrand(Buffers bufs);
  template <class Buffers>
  Task<IOResult> writeOnStrand(Buffers bufs);

  base::Serial serial_;
  Socket socket_;
  Endpoint local_, remote_;
  Deadlines deadlines_;
  Closing closing_;
};

// Connects to ep within the given time (a time-out gives base::timeout()).
Task<base::Result<std::shared_ptr<TCPConn>>> dialTCP(const boost::asio::ip::tcp::endpoint& ep, base::Duration timeout);

}  // namespace net
