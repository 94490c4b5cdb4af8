// The one way tests run a coroutine to its end: always within a bound, so a
// hang fails the test instead of blocking the suite.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/task.h"

namespace testing_support {

inline constexpr std::chrono::seconds taskLimit{60};

namespace detail {

// co_spawn hands results over through a default-constructible value.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
base::Task<std::optional<Stored<T>>> held(base::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

template <class T>
T unwrap(std::optional<Stored<T>>&& v) {
  if constexpr (!std::is_void_v<T>) return std::move(*v);
}

[[noreturn]] inline void timedOut(std::chrono::seconds limit) {
  throw std::runtime_error("task did not finish within " + std::to_string(limit.count()) + " s");
}

}  // namespace detail

// Runs task on io in this thread, together with whatever else is spawned there
// (test servers, peers), and returns as soon as the task is done; that other
// work stays queued for the next run. Rethrows the task's exception; throws
// when the task is not done within limit.
template <class T>
T runTask(boost::asio::io_context& io, base::Task<T> task, std::chrono::seconds limit = taskLimit) {
  // Shared with the completion: a task left behind by a time-out may still
  // finish when io runs again later.
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<detail::Stored<T>> value;
  };
  auto out = std::make_shared<Outcome>();
  boost::asio::co_spawn(io, detail::held(std::move(task)),
                        [out, &io](std::exception_ptr e, std::optional<detail::Stored<T>> v) {
                          out->error = e;
                          out->value = std::move(v);
                          out->done = true;
                          io.stop();
                        });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!out->done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) detail::timedOut(limit);
    // Something else may have stopped io (a server shutting down): go on.
    io.restart();
    io.run_for(end - now);
  }
  io.restart();
  if (out->error) std::rethrow_exception(out->error);
  return detail::unwrap<T>(std::move(out->value));
}

// The same on a private io_context: everything the task leaves behind is
// destroyed with it.
template <class T>
T runTask(base::Task<T> task, std::chrono::seconds limit = taskLimit) {
  boost::asio::io_context io;
  return runTask(io, std::move(task), limit);
}

// For a context that other threads run: spawns task there and waits for it.
template <class T>
T awaitTask(const boost::asio::any_io_executor& ex, base::Task<T> task, std::chrono::seconds limit = taskLimit) {
  auto fut = boost::asio::co_spawn(ex, detail::held(std::move(task)), boost::asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) detail::timedOut(limit);
  return detail::unwrap<T>(fut.get());
}

}  // namespace testing_support
