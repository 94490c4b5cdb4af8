// Runs one task to completion on a fresh io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "base/task.h"

namespace testutil {

// The context runs other tasks spawned on it too (servers, helpers) until
// the task is done; a task that does not finish within the bound fails.
template <class T>
T runTask(boost::asio::io_context& io, base::Task<T> t, std::chrono::seconds bound = std::chrono::seconds(60)) {
  // co_spawn needs a default-constructible result.
  auto wrap = [](base::Task<T> t) -> base::Task<std::optional<T>> { co_return co_await std::move(t); };
  auto f = boost::asio::co_spawn(io, wrap(std::move(t)), boost::asio::use_future);
  auto end = std::chrono::steady_clock::now() + bound;
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("task did not finish");
    io.run_one_for(std::chrono::milliseconds(100));
    if (io.stopped()) io.restart();
  }
  return std::move(*f.get());
}

}  // namespace testutil
