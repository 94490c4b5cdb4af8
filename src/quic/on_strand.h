// Runs a task serialised with an object's work and resumes the caller on its
// own executor.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "base/context_pool.h"
#include "base/task.h"

namespace quic::detail {

template <class T, class Executor>
base::Task<T> onStrand(const Executor& strand, base::Task<T> t) {
  // co_spawn needs a default-constructible result; ours are often not.
  auto wrapped = [](base::Task<T> t) -> base::Task<std::optional<T>> { co_return co_await std::move(t); };
  auto r = co_await boost::asio::co_spawn(strand, wrapped(std::move(t)), boost::asio::use_awaitable);
  co_return std::move(*r);
}

// A caller on the object's pinned context (the hot path: a socket and the
// stream it feeds on one context) runs the task inline, without a hop or a
// new coroutine frame on another executor.
template <class T>
base::Task<T> onSerial(const base::Serial& serial, base::Task<T> t) {
  if (serial.pinned() && serial.here()) co_return co_await std::move(t);
  co_return co_await onStrand(serial.executor(), std::move(t));
}

}  // namespace quic::detail
