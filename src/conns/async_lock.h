// A lock for coroutines: one holder at a time, the others wait in arrival
// order without blocking their thread. Taking a free lock does not suspend.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <mutex>

#include "base/task.h"

namespace conns {

class AsyncLock {
 public:
  // Completes once the caller holds the lock.
  base::Task<void> lock();
  // Hands the lock to the next waiter, or frees it.
  void unlock();

  // Releases a held lock when it leaves scope.
  class Holder {
   public:
    explicit Holder(AsyncLock& l) : l_(l) {}
    ~Holder() { l_.unlock(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

   private:
    AsyncLock& l_;
  };

 private:
  std::mutex mu_;
  bool held_ = false;
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void()> resume;
  };
  std::deque<Waiter> waiters_;
};

}  // namespace conns
