// Runs one coroutine to completion on a private io_context (tests only).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "base/task.h"

namespace testing_support {

// Fails the run (throws) when the task does not finish within the limit.
template <class T>
T runTask(boost::asio::io_context& io, base::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        out.emplace(co_await std::move(task));
        io.stop();  // other work on io (a test server) must not keep run_for going
      },
      boost::asio::detached);
  io.restart();
  io.run_for(limit);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

template <class T>
T runTask(base::Task<T> task) {
  boost::asio::io_context io;
  return runTask(io, std::move(task));
}

}  // namespace testing_support
