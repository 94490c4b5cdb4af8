// A mutex for coroutines: waiting for it suspends the task instead of
// blocking its thread; waiters get it in turn.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.h"

namespace core {

class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  // Holding the mutex is holding the channel's single slot.
  base::Task<void> lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  class Guard {
   public:
    explicit Guard(AsyncMutex& m) : m_(&m) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { m_->unlock(); }

   private:
    AsyncMutex* m_;
  };

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace core
