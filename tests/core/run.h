// Runs one coroutine to completion on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "base/task.h"

namespace coretest {

template <class T>
T run(base::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  // co_spawn wants a default-constructible result.
  auto wrapped = [](base::Task<T> t) -> base::Task<std::optional<T>> { co_return co_await std::move(t); };
  auto fut = boost::asio::co_spawn(io, wrapped(std::move(task)), boost::asio::use_future);
  io.run_for(limit);
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) throw std::runtime_error("task timed out");
  return std::move(*fut.get());
}

}  // namespace coretest
