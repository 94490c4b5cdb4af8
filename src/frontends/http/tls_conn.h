// A TLS server connection over an accepted TCP socket, as a net::Conn with
// the same deadlines as net::TCPConn.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include <memory>

#include "net/closing.h"
#include "net/deadline.h"
#include "net/stream.h"

namespace http {

class TLSConn final : public net::Conn, public std::enable_shared_from_this<TLSConn> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  static std::shared_ptr<TLSConn> make(Socket s, boost::asio::ssl::context& ctx);

  // The server side of the handshake, under the read deadline; nothing
  // else may run before it.
  base::Task<base::Error> handshake();

  base::Task<net::IOResult> read(std::span<std::uint8_t> buf) override;
  base::Task<net::IOResult> write(std::span<const std::uint8_t> buf) override;
  base::Error close() override;
  // A reset, as net::TCPConn does: no close_notify, unsent bytes dropped.
  base::Error abort() override;

  base::Error setDeadline(base::TimePoint t) override;
  base::Error setReadDeadline(base::TimePoint t) override;
  base::Error setWriteDeadline(base::TimePoint t) override;
  net::Endpoint localAddr() const override { return local_; }
  net::Endpoint remoteAddr() const override { return remote_; }

  TLSConn(Socket s, boost::asio::ssl::context& ctx);  // use make()

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  base::Task<base::Error> handshakeOnStrand();
  base::Task<net::IOResult> readOnStrand(std::span<std::uint8_t> buf);
  base::Task<net::IOResult> writeOnStrand(std::span<const std::uint8_t> buf);

  Strand strand_;
  boost::asio::ssl::stream<Socket> stream_;
  net::Endpoint local_, remote_;
  net::Deadlines deadlines_;
  net::Closing closing_;
};

}  // namespace http
