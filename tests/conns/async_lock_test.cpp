/*
 * Checks that AsyncLock lets one holder in at a time: four coroutines on one io_context must enter
 * in the order they were spawned, and tasks on four threads must never overlap while they bump a
 * shared counter.
 */
#include "conns/async_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "run_task.h"

namespace {

namespace asio = boost::asio;
using base::Task;

// Gives every other ready task a turn.
Task<void> yieldTurns(int n) {
  // Each post puts this coroutine behind every handler already queued, so n posts give the other
  // ready tasks n chances to run.
  for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncLock, HoldersTakeTurnsInArrivalOrder) {
  asio::io_context io;
  conns::AsyncLock lock;
  std::string trace;
  int inside = 0, mostInside = 0;
  auto holder = [&](char name) -> Task<void> {
    co_await lock.lock();
    conns::AsyncLock::Holder held(lock);
    mostInside = std::max(mostInside, ++inside);
    trace += name;
    // While "a" holds the lock here, b, c and d reach lock() and queue, so the trace shows the
    // lock's order rather than spawn order alone.
    co_await yieldTurns(5);  // the others arrive and wait meanwhile
    --inside;
  };
  for (char c : std::string("abcd")) asio::co_spawn(io, holder(c), asio::detached);
  testing_support::runTask(io, [&]() -> Task<void> {
    while (trace.size() < 4 || inside > 0) co_await yieldTurns(1);
  }());
  EXPECT_EQ(trace, "abcd");
  EXPECT_EQ(mostInside, 1);
  EXPECT_EQ(inside, 0);
}

TEST(AsyncLock, WaitersOnOtherThreadsNeverOverlap) {
  conns::AsyncLock lock;
  std::atomic<int> inside{0}, overlaps{0};
  // A plain long, so a final count of 2000 (4 threads × 500 rounds) only comes out if no two
  // increments overlapped.
  long counter = 0;  // guarded by the lock only
  constexpr int kThreads = 4, kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      testing_support::runTask([&]() -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          co_await lock.lock();
          conns::AsyncLock::Holder held(lock);
          // fetch_add returns the earlier count, and anything but 0 means another holder was
          // already inside.
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          ++counter;
          inside.fetch_sub(1);
        }
      }());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
