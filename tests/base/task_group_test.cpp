#include "base/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/context_pool.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::use_awaitable;

// Counts the members whose frames have been destroyed, however they ended.
struct Ended {
  std::atomic<int>* count;
  ~Ended() { ++*count; }
};

// stop() on a thread of its own; false when it has not returned in time (the
// thread is then left behind, the test having failed).
bool stopsWithin(TaskGroup& group, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([&group, done] {
    group.stop();
    done->set_value();
  }).detach();
  return fut.wait_for(limit) == std::future_status::ready;
}

// Polls until pred holds, within a generous limit.
bool eventually(const std::function<bool()>& pred) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Waits that a member may be in when stop() comes, each written as a task
// that ignores the errors it gets back, as a serve loop does.
Task<void> timerLoop(std::atomic<int>* ended, std::atomic<int>* started) {
  Ended guard{ended};
  ++*started;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(1h);
    co_await t.async_wait(asio::as_tuple(use_awaitable));
  }
}

Task<void> acceptLoop(std::atomic<int>* ended, std::atomic<int>* started) {
  Ended guard{ended};
  asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ++*started;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
  }
}

// A member whose wait is itself a task on another executor.
Task<void> nestedWait(std::atomic<int>* ended, std::atomic<int>* started) {
  Ended guard{ended};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, timerLoop(ended, started), use_awaitable);
}

TEST(TaskGroup, StopCancelsEveryMemberWhereverItRunsAndWaitsForItsEnd) {
  ContextPool pool(2);
  TaskGroup group;
  std::atomic<int> started{0}, ended{0};
  int members = 0;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    asio::any_io_executor ex = pool.context(i).get_executor();
    asio::any_io_executor strand = asio::make_strand(ex);
    for (const auto& where : {ex, strand}) {
      ASSERT_TRUE(group.spawn(where, timerLoop(&ended, &started)));
      ASSERT_TRUE(group.spawn(where, acceptLoop(&ended, &started)));
      ASSERT_TRUE(group.spawn(where, nestedWait(&ended, &started)));
      members += 3;
    }
  }
  // Also members that have not begun to run yet.
  ASSERT_TRUE(eventually([&] { return started == members; }));
  EXPECT_EQ(group.size(), static_cast<std::size_t>(members));

  ASSERT_TRUE(stopsWithin(group, 30s));
  EXPECT_EQ(group.size(), 0u);
  // The nested task's frame counts too: one more than the members.
  EXPECT_EQ(ended, members + members / 3);

  std::atomic<int> late{0};
  EXPECT_FALSE(group.spawn(pool.context(0).get_executor(), timerLoop(&late, &late)));
  EXPECT_TRUE(stopsWithin(group, 30s)) << "a second stop";
  EXPECT_EQ(late, 0) << "the refused task never runs";
}

TEST(TaskGroup, StopRightAfterSpawnCatchesMembersBeforeTheyRun) {
  ContextPool pool(1);
  TaskGroup group;
  std::atomic<int> started{0}, ended{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(group.spawn(pool.context(0).get_executor(), timerLoop(&ended, &started)));
  ASSERT_TRUE(stopsWithin(group, 30s));
  EXPECT_EQ(ended, 20);
}

// A read that answers only to a signal of its own, as a connection with a
// deadline does: the group's cancellation never reaches it, closing does.
Task<void> ownSlotRead(std::shared_ptr<asio::ip::tcp::socket> s, std::atomic<int>* ended) {
  Ended guard{ended};
  asio::cancellation_signal deadline;
  std::uint8_t b[1];
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(
        asio::buffer(b), asio::bind_cancellation_slot(deadline.slot(), asio::as_tuple(use_awaitable)));
    if (ec == asio::error::bad_descriptor) co_return;
  }
}

TEST(TaskGroup, OnStopEndsMembersThatTakeNoCancellation) {
  ContextPool pool(1);
  auto& ctx = pool.context(0);
  asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket peer(ctx);
  peer.connect(acceptor.local_endpoint());
  auto s = std::make_shared<asio::ip::tcp::socket>(acceptor.accept());
  TaskGroup group;
  std::atomic<int> ended{0};
  ASSERT_TRUE(group.spawn(ctx.get_executor(), ownSlotRead(s, &ended), [s] { s->close(); }));
  ASSERT_TRUE(stopsWithin(group, 30s));
  EXPECT_EQ(ended, 1);
}

// An owner that waits for its members while it is itself being stopped: the
// wait holds until the last member has ended.
Task<void> ownerJoining(TaskGroup* members, std::atomic<bool>* joined) {
  co_await members->join();
  *joined = true;
}

TEST(TaskGroup, JoinWaitsForEveryMemberEvenWhenTheOwnerIsCancelled) {
  ContextPool pool(1);
  auto ex = pool.context(0).get_executor();
  auto& ctx = pool.context(0);
  asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket peer(ctx);
  peer.connect(acceptor.local_endpoint());
  auto s = std::make_shared<asio::ip::tcp::socket>(acceptor.accept());
  TaskGroup members, owners;
  std::atomic<int> ended{0};
  std::atomic<bool> joined{false};
  ASSERT_TRUE(members.spawn(ex, ownSlotRead(s, &ended)));
  ASSERT_TRUE(owners.spawn(ex, ownerJoining(&members, &joined)));
  auto stopped = std::async(std::launch::async, [&] { owners.stop(); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout) << "the owner left its member running";
  EXPECT_FALSE(joined);
  asio::post(ex, [s] { s->close(); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(joined);
}

Task<void> returns(std::atomic<int>* ended) {
  Ended guard{ended};
  co_return;
}

Task<void> throws(std::atomic<int>* ended) {
  Ended guard{ended};
  throw std::runtime_error("failed");
  co_return;
}

TEST(TaskGroup, MembersEndingOnTheirOwnLeaveTheGroup) {
  ContextPool pool(1);
  TaskGroup group;
  std::atomic<int> ended{0};
  ASSERT_TRUE(group.spawn(pool.context(0).get_executor(), returns(&ended)));
  ASSERT_TRUE(group.spawn(pool.context(0).get_executor(), throws(&ended)));
  EXPECT_TRUE(eventually([&] { return group.size() == 0; }));
  EXPECT_EQ(ended, 2);
  // The group stays usable until stopped.
  ASSERT_TRUE(group.spawn(pool.context(0).get_executor(), returns(&ended)));
  EXPECT_TRUE(eventually([&] { return group.size() == 0; }));
  EXPECT_TRUE(stopsWithin(group, 30s));
}

// Work a member starts beside itself, on its own executor: each piece marks
// the time it runs and notes any other piece running at the same time.
struct Overlaps {
  std::atomic<bool> busy{false};
  std::atomic<int> seen{0};
  std::atomic<int> done{0};
};

Task<void> piece(Overlaps* o) {
  for (int i = 0; i < 5; ++i) {
    if (o->busy.exchange(true)) ++o->seen;
    std::this_thread::sleep_for(1ms);
    o->busy = false;
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
  }
  ++o->done;
}

Task<void> startsPieces(Overlaps* o, int n) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) asio::co_spawn(ex, piece(o), asio::detached);
  co_return;
}

// On a context run by several threads a member must run one handler at a
// time: the cancellation stop() emits, and the registrations of what the
// member starts in parallel (a || b), are only safe serialised with it.
TEST(TaskGroup, OnAContextRunBySeveralThreadsAMembersWorkRunsOneHandlerAtATime) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  TaskGroup group;
  Overlaps o;
  constexpr int pieces = 8;
  ASSERT_TRUE(group.spawn(io.get_executor(), startsPieces(&o, pieces)));
  EXPECT_TRUE(eventually([&] { return o.done == pieces; }));
  EXPECT_EQ(o.seen, 0);
  EXPECT_TRUE(stopsWithin(group, 30s));
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace base
