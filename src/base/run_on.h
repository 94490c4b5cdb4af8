// Runs a task on another executor (an object's strand or serial context) and
// resumes the caller on its own, with the caller's cancellation forwarded to
// the task where it runs.
//
// Why not co_spawn(ex, task, use_awaitable) alone: Asio forwards the caller's
// cancellation by posting a raw pointer to its forwarding signal onto ex, and
// that signal is freed as soon as the caller resumes. A task that ends while
// the cancellation is still queued (data arriving as the owner stops) leaves
// the queued handler emitting on freed memory. Here the forwarded signal is
// shared with what is queued and with the task's frames (spawnBound), so a
// late cancellation reaches a finished task and does nothing.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>

#include "base/spawn_bound.h"
#include "base/task.h"

namespace base {

template <class T, class Executor>
Task<T> runOn(const Executor& ex, Task<T> task) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  // The caller's frame clears this handler when it resumes; what it queued
  // keeps the signal alive on its own.
  if (slot.is_connected()) {
    slot.assign(
        [ex, signal](asio::cancellation_type type) { asio::dispatch(ex, [signal, type] { signal->emit(type); }); });
  }
  if constexpr (std::is_void_v<T>) {
    co_await spawnBound(ex, std::move(task), signal, asio::use_awaitable);
  } else {
    // co_spawn needs a default-constructible result; ours are often not.
    auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    auto r = co_await spawnBound(ex, wrapped(std::move(task)), signal, asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace base
