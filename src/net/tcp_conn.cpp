#include "net/tcp_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/dialer.h"
#include "net/errors.h"
#include "net/timed_op.h"

namespace net {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {
Endpoint endpointOr(const TCPConn::Socket& s, bool local) {
  boost::system::error_code ec;
  auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  return ec ? Endpoint{} : toEndpoint(ep);
}
}  // namespace

std::shared_ptr<TCPConn> TCPConn::make(Socket s) { return std::make_shared<TCPConn>(std::move(s)); }

TCPConn::TCPConn(Socket s)
    : serial_(s.get_executor()),
      socket_(std::move(s)),
      local_(endpointOr(socket_, true)),
      remote_(endpointOr(socket_, false)),
      deadlines_(serial_.executor()) {
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

Task<IOResult> TCPConn::read(std::span<std::uint8_t> buf) {
  if (serial_.here()) co_return co_await readOnStrand(buf);
  co_return co_await asio::co_spawn(serial_.executor(), readOnStrand(buf), use_awaitable);
}

Task<IOResult> TCPConn::write(std::span<const std::uint8_t> buf) {
  if (serial_.here()) co_return co_await writeOnStrand(buf);
  co_return co_await asio::co_spawn(serial_.executor(), writeOnStrand(buf), use_awaitable);
}

Task<IOResult> TCPConn::readOnStrand(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  if (closing_.closed()) co_return IOResult{0, errClosed()};
  auto o = co_await runTimed(deadlines_.read, self, [&](auto token) {
    return socket_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(token));
  });
  co_return IOResult{o.n, o.error(closing_.closed())};
}

Task<IOResult> TCPConn::writeOnStrand(std::span<const std::uint8_t> buf) {
  auto self = shared_from_this();
  if (closing_.closed()) co_return IOResult{0, errClosed()};
  auto o = co_await runTimed(deadlines_.write, self, [&](auto token) {
    return asio::async_write(socket_, asio::buffer(buf.data(), buf.size()), std::move(token));
  });
  co_return IOResult{o.n, o.error(closing_.closed())};
}

Error TCPConn::close() {
  return closing_.close(serial_.executor(), shared_from_this(), [this] {
    boost::system::error_code ec;
    socket_.close(ec);
  });
}

Error TCPConn::abort() {
  return closing_.close(serial_.executor(), shared_from_this(), [this] {
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  });
}

Error TCPConn::closeWrite() {
  asio::dispatch(serial_.executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.shutdown(Socket::shutdown_send, ec);
  });
  return {};
}

Error TCPConn::setDeadline(base::TimePoint t) { return deadlines_.setBoth(shared_from_this(), t); }
Error TCPConn::setReadDeadline(base::TimePoint t) { return deadlines_.setRead(shared_from_this(), t); }
Error TCPConn::setWriteDeadline(base::TimePoint t) { return deadlines_.setWrite(shared_from_this(), t); }

Task<base::Result<std::shared_ptr<TCPConn>>> dialTCP(const asio::ip::tcp::endpoint& ep, base::Duration timeout) {
  Dialer dialer;
  dialer.timeout = timeout;
  co_return co_await dialer.dial(ep);
}

}  // namespace net
