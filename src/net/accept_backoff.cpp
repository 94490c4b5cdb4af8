/*
 * Sorts accept errors into temporary and final ones and runs the accept loop. A temporary error
 * leads to an AcceptBackoff wait whose delay doubles, and an accepted connection resets it.
 */
#include "net/accept_backoff.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

namespace net {

namespace asio = boost::asio;

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  // Only system-category codes count, and their value is compared with the errno constants.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

base::Duration AcceptBackoff::next() {
  // From zero the wait is first; after that it doubles up to longest: 5, 10, 20, …, 640 ms, then
  // 1000 ms.
  delay_ = delay_ == base::Duration::zero() ? first : std::min(2 * delay_, longest);
  return delay_;
}

base::Task<void> AcceptBackoff::wait() {
  asio::steady_timer t(co_await asio::this_coro::executor, next());
  // as_tuple stops a cancelled or failed wait from throwing, and its outcome is ignored.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

base::Task<base::Error> acceptLoop(asio::ip::tcp::acceptor& listener,
                                   std::function<void(asio::ip::tcp::socket)> onConn) {
  AcceptBackoff backoff;
  for (;;) {
    auto [ec, sock] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec && isTemporaryAcceptError(ec)) {
      co_await backoff.wait();
      continue;
    }
    if (ec) co_return base::Error::FromCode(ec);
    backoff.reset();
    onConn(std::move(sock));
  }
}

}  // namespace net
