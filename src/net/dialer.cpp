/*
 * Dials one TCP endpoint. It opens the socket, binds it when localAddr is set and runs the control
 * hook. It then connects, racing the connect against a timer when the timeout is positive, and
 * wraps the connected socket in a TCPConn.
 */
#include "net/dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/serialised.h"
#include "net/addr.h"
#include "net/tcp_conn.h"

namespace net {

namespace asio = boost::asio;
using asio::use_awaitable;
using base::Error;

base::Task<base::Result<std::shared_ptr<TCPConn>>> Dialer::dial(const asio::ip::tcp::endpoint& ep) const {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  TCPConn::Socket sock(ex);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  // Port 0 lets the system pick the source port, and a failure to open or bind ends the dial
  // before any connect.
  if (!ec && localAddr) sock.bind({*localAddr, 0}, ec);
  if (ec) co_return Error::FromCode(ec);
  if (control) {
    // The hook gets the endpoint as host:port text, for example "[::1]:443" for IPv6.
    const std::string address = toString(toEndpoint(ep));
    if (auto err = control(ep.address().is_v4() ? "tcp4" : "tcp6", address, sock.native_handle()); err.failed())
      co_return err;
  }

  if (timeout <= base::Duration::zero()) {
    auto [cec] = co_await sock.async_connect(ep, asio::as_tuple(use_awaitable));
    if (cec) co_return Error::FromCode(cec);
    co_return TCPConn::make(std::move(sock));
  }
  asio::steady_timer timer(ex, timeout);
  // The || operator finishes with whichever operation completes first and cancels the other. Index
  // 1 means the timer won, whatever its error code.
  auto r = co_await base::serialised(sock.async_connect(ep, asio::as_tuple(use_awaitable)) ||
                                     timer.async_wait(asio::as_tuple(use_awaitable)));
  if (r.index() == 1) co_return base::timeout();
  auto [cec] = std::get<0>(r);
  if (cec) co_return Error::FromCode(cec);
  co_return TCPConn::make(std::move(sock));
}

}  // namespace net
