#include "base/task_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/context_pool.h"
#include "base/spawn_bound.h"

namespace base {

namespace asio = boost::asio;

struct TaskGroup::State {
  struct Member {
    asio::any_io_executor ex;
    // Shared with the member's frames and with the cancellation posted by
    // stop(): a signal must outlive both.
    std::shared_ptr<asio::cancellation_signal> signal;
    std::function<void()> onStop;
  };

  mutable std::mutex mu;
  std::condition_variable empty;
  bool stopping = false;
  std::uint64_t nextID = 0;
  std::unordered_map<std::uint64_t, Member> members;
  // What join() waits on: each wakes one waiting task, on its executor.
  std::vector<std::function<void()>> joiners;

  // Runs in the member's completion handler, on its executor.
  void leave(std::uint64_t id) {
    Member gone;
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lk(mu);
      auto it = members.find(id);
      if (it == members.end()) return;
      gone = std::move(it->second);
      members.erase(it);
      if (members.empty()) {
        empty.notify_all();
        wake.swap(joiners);
      }
    }
    for (auto& w : wake) w();
    // gone goes here, with its reference to the signal: the member's own
    // frames hold another one until they are destroyed.
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::spawn(const asio::any_io_executor& where, Task<void> task, std::function<void()> onStop) {
  const auto ex = serialOf(where);
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopping) return false;
    id = ++state_->nextID;
    state_->members.emplace(id, State::Member{ex, signal, std::move(onStop)});
  }
  // A member ended by cancellation ends with an exception; so may one that
  // fails on its own, which a detached task would have dropped as well.
  spawnBound(ex, std::move(task), signal, [state = state_, id](std::exception_ptr) { state->leave(id); });
  return true;
}

void TaskGroup::stop() {
  std::vector<State::Member> running;
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    for (const auto& [id, m] : state_->members) running.push_back(m);
  }
  // A signal may only be emitted where its task runs.
  for (auto& m : running) {
    asio::post(m.ex, [signal = m.signal, onStop = std::move(m.onStop)] {
      signal->emit(asio::cancellation_type::terminal);
      if (onStop) onStop();
    });
  }
  std::unique_lock lk(state_->mu);
  state_->empty.wait(lk, [&] { return state_->members.empty(); });
}

Task<void> TaskGroup::join() {
  auto ex = co_await asio::this_coro::executor;
  // The owner waits for what it started even while it is being stopped
  // itself: a cancelled wait would leave the members without an owner.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto woken = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard lk(state_->mu);
      if (state_->members.empty()) break;
      state_->joiners.push_back([ex, woken] { asio::post(ex, [woken] { woken->cancel(); }); });
    }
    co_await woken->async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
}

std::size_t TaskGroup::size() const {
  std::lock_guard lk(state_->mu);
  return state_->members.size();
}

}  // namespace base
