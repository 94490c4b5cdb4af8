/*
 * Mutual exclusion for coroutines. lock() takes a free lock under mu_ without suspending.
 * Otherwise it parks its completion handler in waiters_. unlock() passes ownership to the oldest
 * waiter by posting its handler, so held_ stays true through the handoff.
 */
#include "conns/async_lock.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/local_frames.h"

namespace conns {

namespace asio = boost::asio;

VELMORIC_LOCAL_FRAMES_BEGIN
base::Task<void> AsyncLock::lock() {
  {
    std::lock_guard l(mu_);
    if (!held_) {
      held_ = true;
      co_return;
    }
  }
  // The second check here is needed because unlock() may run between the guard above being
  // released and this point. The handler is always posted, never run inline.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock l(mu_);
        if (held_) {
          auto ex = asio::get_associated_executor(handler);
          waiters_.push_back(Waiter{std::move(ex), std::move(handler)});
          return;
        }
        // Freed between the first look and now.
        held_ = true;
        l.unlock();
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
      },
      asio::use_awaitable);
}
VELMORIC_LOCAL_FRAMES_END

void AsyncLock::unlock() {
  std::unique_lock l(mu_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The lock stays held: it passes to the waiter.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  l.unlock();
  asio::post(next.ex, [resume = std::move(next.resume)]() mutable { std::move(resume)(); });
}

}  // namespace conns
