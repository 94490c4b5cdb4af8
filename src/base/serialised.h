// For Asio's awaitable operators (a || b, a && b): they start the operations
// and only then register for the caller's cancellation, in the caller's
// cancellation slot. On a context run by several threads the operations can
// end, and the caller resume, finish and free that slot, before the
// registration writes into it. Where everything they start runs one handler
// at a time the registration always comes first: await them through here.
#pragma once

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "base/context_pool.h"
#include "base/run_on.h"
#include "base/task.h"

namespace base {

template <class T>
Task<T> serialised(Task<T> task) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto serial = serialOf(ex);
  if (serial == ex) co_return co_await std::move(task);
  co_return co_await runOn(serial, std::move(task));
}

}  // namespace base
