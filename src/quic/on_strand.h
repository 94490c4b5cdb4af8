// Runs a task on a strand and resumes the caller on its own executor.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "base/task.h"

namespace quic::detail {

template <class T, class Executor>
base::Task<T> onStrand(const Executor& strand, base::Task<T> t) {
  // co_spawn needs a default-constructible result; ours are often not.
  auto wrapped = [](base::Task<T> t) -> base::Task<std::optional<T>> { co_return co_await std::move(t); };
  auto r = co_await boost::asio::co_spawn(strand, wrapped(std::move(t)), boost::asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace quic::detail
