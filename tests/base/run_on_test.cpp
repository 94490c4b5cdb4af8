#include "base/run_on.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace base {
namespace run_on_test {
// A value without a default constructor: what co_spawn alone cannot carry.
// (Outside the anonymous namespace: a coroutine frame of a header's template
// holds it.)
struct Named {
  explicit Named(std::string s) : name(std::move(s)) {}
  std::string name;
};
}  // namespace run_on_test

namespace {
using run_on_test::Named;

namespace asio = boost::asio;

// Two contexts stepped by hand from the test's thread: the caller's and the
// one the task runs on, so the order of every handler is the test's choice.
struct TwoContexts {
  asio::io_context caller, target;
  asio::cancellation_signal cancel;

  template <class F>
  void startCaller(F f) {
    asio::co_spawn(caller, std::move(f), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  }
  void settle() {
    for (int i = 0; i < 100 && (caller.poll() + target.poll()) > 0; ++i) {
      caller.restart();
      target.restart();
    }
    caller.restart();
    target.restart();
  }
};

TEST(RunOn, CarriesTheTasksValueOrExceptionBackToTheCaller) {
  TwoContexts c;
  std::optional<std::string> got;
  std::string thrown;
  bool ranOnTarget = false;
  c.startCaller([&]() -> Task<void> {
    auto targetEx = c.target.get_executor();
    auto n = co_await runOn(targetEx, [&]() -> Task<Named> {
      ranOnTarget = targetEx.running_in_this_thread();
      co_return Named("done");
    }());
    got = n.name;
    try {
      co_await runOn(targetEx, []() -> Task<void> {
        throw std::runtime_error("broken");
        co_return;
      }());
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
  });
  c.settle();
  EXPECT_TRUE(ranOnTarget);
  EXPECT_EQ(got, "done");
  EXPECT_EQ(thrown, "broken");
}

TEST(RunOn, TheCallersCancellationEndsWhatTheTaskAwaitsWhereItRuns) {
  TwoContexts c;
  asio::steady_timer never(c.target, asio::steady_timer::time_point::max());
  boost::system::error_code seen;
  bool callerEnded = false;
  c.startCaller([&]() -> Task<void> {
    try {
      co_await runOn(c.target.get_executor(), [&]() -> Task<void> {
        auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        seen = ec;
      }());
    } catch (const boost::system::system_error&) {
    }
    callerEnded = true;
  });
  c.settle();
  ASSERT_FALSE(callerEnded);
  c.cancel.emit(asio::cancellation_type::terminal);
  c.settle();
  EXPECT_EQ(seen, asio::error::operation_aborted);
  EXPECT_TRUE(callerEnded);
}

// The cancellation is queued on the task's context behind the task's own
// end; the caller resumes and forgets the task before the queued
// cancellation runs. It must find nothing to cancel rather than freed memory
// (the address sanitizer build reports the latter).
TEST(RunOn, ACancellationQueuedBehindTheTasksEndReachesNothing) {
  TwoContexts c;
  asio::steady_timer wake(c.target, asio::steady_timer::time_point::max());
  bool taskEnded = false, callerEnded = false;
  c.startCaller([&]() -> Task<void> {
    co_await runOn(c.target.get_executor(), [&]() -> Task<void> {
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      taskEnded = true;
    }());
    callerEnded = true;
    // Still running: the caller's next wait is where it learns of the
    // cancellation.
    co_await asio::this_coro::executor;
  });
  c.settle();
  // The task's wake-up is queued first, the cancellation after it.
  wake.cancel();
  c.cancel.emit(asio::cancellation_type::terminal);
  // The task ends and hands its end to the caller's context...
  c.target.run_one();
  c.target.restart();
  EXPECT_TRUE(taskEnded);
  // ...the caller resumes and drops what it forwarded to the task...
  c.caller.poll();
  c.caller.restart();
  EXPECT_TRUE(callerEnded);
  // ...and only now the cancellation runs on the task's context.
  c.settle();
}

}  // namespace
}  // namespace base
