// Tasks on one strand waiting for a state change, each with its own deadline.
// The waiter re-checks its condition after every wake-up.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "base/task.h"

namespace quic::detail {

class WaitList {
 public:
  // Returns when notified, when the deadline passes (noDeadline: never), or
  // spuriously; the caller looks at the state again.
  base::Task<void> wait(boost::asio::any_io_executor ex, base::TimePoint deadline) {
    boost::asio::steady_timer t(ex);
    t.expires_at(deadline == base::noDeadline ? base::TimePoint::max() : deadline);
    waiters_.push_back(&t);
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &t));
  }
  void notifyAll() {
    for (auto* t : waiters_) t->cancel();
  }
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace quic::detail
