#include "core/reconnection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

namespace asio = boost::asio;

// Nothing is ever sent on it: closing it completes every receive, waiting
// or to come, and a receive takes its waiter's cancellation.
struct Reconnection::Signal {
  explicit Signal(const asio::any_io_executor& ex) : channel(ex) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Reconnection::Reconnection(const asio::any_io_executor& ex) : done_(std::make_unique<Signal>(ex)) {}

Reconnection::~Reconnection() = default;

base::Task<base::Error> Reconnection::outcome() {
  {
    std::lock_guard lock(mu_);
    if (finished_) co_return outcome_;
  }
  co_await done_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  // Woken without an outcome: the waiter was cancelled.
  if (!finished_) co_return base::Error::FromCode(asio::error::operation_aborted);
  co_return outcome_;
}

void Reconnection::finish(base::Error outcome) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    outcome_ = std::move(outcome);
  }
  done_->channel.close();
}

}  // namespace core
