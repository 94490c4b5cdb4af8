#include "base/context_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <set>

namespace base {
namespace {

namespace asio = boost::asio;

// Runs f on the context's thread and returns its result.
template <class F>
auto on(asio::io_context& ctx, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto fut = task.get_future();
  asio::post(ctx, std::move(task));
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return fut.get();
}

// On a pool's context an object needs no strand: the context is run by one
// thread, and work running there reaches the object directly.
TEST(ContextPool, PinnedContextsNeedNoStrand) {
  ContextPool pool(2);
  Serial s(pool.context(0).get_executor());
  EXPECT_TRUE(isPinned(s.executor()));
  EXPECT_EQ(s.executor().target<Serial::Strand>(), nullptr);
  EXPECT_FALSE(s.here()) << "the test's own thread";
  EXPECT_TRUE(on(pool.context(0), [&] { return s.here(); }));
  EXPECT_FALSE(on(pool.context(1), [&] { return s.here(); })) << "another context's thread";
  EXPECT_EQ(on(pool.context(1), [] { return ContextPool::current(); }), &pool);
  EXPECT_EQ(ContextPool::current(), nullptr);
}

// A context that several threads may run gets a strand.
TEST(ContextPool, OtherContextsGetAStrand) {
  asio::io_context io;
  Serial s(io.get_executor());
  EXPECT_FALSE(isPinned(io.get_executor()));
  ASSERT_NE(s.executor().target<Serial::Strand>(), nullptr);
  EXPECT_FALSE(s.here());
  bool inside = false, outside = true;
  asio::post(s.executor(), [&] { inside = s.here(); });
  asio::post(io, [&] { outside = s.here(); });
  io.run();
  EXPECT_TRUE(inside);
  EXPECT_FALSE(outside);
}

TEST(ContextPool, NextTakesEachContextInTurn) {
  ContextPool pool(3);
  std::set<const asio::execution_context*> seen;
  for (int i = 0; i < 3; ++i) seen.insert(&asio::query(pool.next(), asio::execution::context));
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace base
