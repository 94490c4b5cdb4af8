// co_spawn with the task's cancellation bound to a signal that lives exactly
// as long as the spawned task's own frames.
//
// Asio keeps the spawned task's cancellation state in memory owned by the
// signal its completion handler is bound to, and reads it on every
// resumption. The completion handler is no safe moment to release that
// signal: Asio calls it before the task's frames are gone, and may run it
// inline, so whoever it resumes (an owner ending, a caller returning) can
// drop the signal while the task is still on the stack or, on a context run
// by several threads, still running. Here the launcher that Asio keeps in the
// task's outermost frame holds a reference, so the signal goes only with the
// last frame; other holders (a queued cancellation) keep it longer.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <memory>
#include <utility>

#include "base/task.h"

namespace base {

namespace detail {

template <class T>
class SignalHoldingLauncher {
 public:
  SignalHoldingLauncher(std::shared_ptr<boost::asio::cancellation_signal> signal, Task<T> task)
      : signal_(std::move(signal)), task_(std::move(task)) {}
  Task<T> operator()() { return std::move(task_); }

 private:
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  Task<T> task_;
};

}  // namespace detail

// Starts task on ex; what signal emits reaches what the task awaits. The
// result is co_spawn's for token.
template <class T, class Executor, class Token>
auto spawnBound(const Executor& ex, Task<T> task, const std::shared_ptr<boost::asio::cancellation_signal>& signal,
                Token&& token) {
  auto slot = signal->slot();
  return boost::asio::co_spawn(ex, detail::SignalHoldingLauncher<T>(signal, std::move(task)),
                               boost::asio::bind_cancellation_slot(slot, std::forward<Token>(token)));
}

}  // namespace base
