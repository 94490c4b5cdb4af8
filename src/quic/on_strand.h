// Runs a task serialised with an object's work and resumes the caller on its
// own executor: inline on the object's pinned context, else through a hop.
#pragma once

#include "base/context_pool.h"
#include "base/run_on.h"
#include "base/task.h"

namespace quic::detail {

// A caller on the object's pinned context (the hot path: a socket and the
// stream it feeds on one context) runs the task inline, without a hop or a
// new coroutine frame on another executor.
template <class T>
base::Task<T> onSerial(const base::Serial& serial, base::Task<T> t) {
  if (serial.pinned() && serial.here()) co_return co_await std::move(t);
  co_return co_await base::runOn(serial.executor(), std::move(t));
}

}  // namespace quic::detail
