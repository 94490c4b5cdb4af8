// Coroutine vocabulary: every asynchronous operation is a Task<T>.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace base {
template <class T = void>
using Task = boost::asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
// "No deadline".
inline constexpr TimePoint noDeadline{};
}  // namespace base
