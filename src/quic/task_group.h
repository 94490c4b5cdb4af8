// The tasks an object has started and not seen end, so that its stop() can
// wait for them. Used on the object's executor only. Not base::TaskGroup:
// nothing here is cancelled (a connection's tasks end when it closes), so a
// task needs no cancellation signal, map entry or lock, and the owner is kept
// alive because the tasks run its member coroutines.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>

#include "base/task.h"
#include "quic/wait_list.h"

namespace quic::detail {

class TaskGroup {
 public:
  // Starts t on ex. owner is kept alive until t has ended, so the group
  // (a member of owner) outlives the count.
  void spawn(const boost::asio::any_io_executor& ex, base::Task<void> t, std::shared_ptr<void> owner) {
    ++live_;
    boost::asio::co_spawn(ex, counted(std::move(t), this, std::move(owner)), boost::asio::detached);
  }
  // Returns once no task of the group runs.
  base::Task<void> join(boost::asio::any_io_executor ex) {
    while (live_ > 0) co_await ended_.wait(ex, base::noDeadline);
  }
  std::size_t live() const { return live_; }

 private:
  static base::Task<void> counted(base::Task<void> t, TaskGroup* g, std::shared_ptr<void> owner) {
    try {
      co_await std::move(t);
    } catch (...) {
      g->ended();
      throw;
    }
    g->ended();
    owner.reset();  // only now may the group go
  }

  void ended() {
    if (--live_ == 0) ended_.notifyAll();
  }

  std::size_t live_ = 0;
  WaitList ended_;
};

}  // namespace quic::detail
