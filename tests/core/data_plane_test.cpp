#include "core/data_plane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <numeric>
#include <vector>

#include "io_runner.h"

namespace {

using base::Error;
using base::Task;
using testing_support::IORunner;
using testing_support::tcpPair;
namespace asio = boost::asio;

Task<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<std::vector<std::uint8_t>> readExactly(net::Stream& s, std::size_t n) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(4096);
  while (out.size() < n) {
    auto r = co_await s.read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err.failed()) break;
  }
  co_return out;
}

// A source that hands out scripted chunks, each with an optional error.
class ScriptedReader : public net::Reader {
 public:
  struct Step {
    std::size_t n;
    Error err;
  };
  explicit ScriptedReader(std::vector<Step> steps) : steps_(std::move(steps)) {}
  Task<net::IOResult> read(std::span<std::uint8_t> buf) override {
    if (next_ == steps_.size()) co_return net::IOResult{0, base::eof()};
    auto s = steps_[next_++];
    for (std::size_t i = 0; i < s.n; ++i) buf[i] = static_cast<std::uint8_t>(i);
    co_return net::IOResult{s.n, s.err};
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

class RecordingWriter : public net::Writer {
 public:
  explicit RecordingWriter(Error fail = {}) : fail_(std::move(fail)) {}
  Task<net::IOResult> write(std::span<const std::uint8_t> buf) override {
    if (fail_.failed()) co_return net::IOResult{0, fail_};
    written.insert(written.end(), buf.begin(), buf.end());
    co_return net::IOResult{buf.size(), {}};
  }
  std::vector<std::uint8_t> written;

 private:
  Error fail_;
};

TEST(Pipe, WritesBytesThatArriveWithEndOfStreamThenReturnsEOF) {
  IORunner io;
  ScriptedReader src(std::vector<ScriptedReader::Step>{{10, base::eof()}});
  RecordingWriter dst;
  std::vector<std::int64_t> counts;
  Error err = io.run([&]() -> Task<Error> {
    co_return co_await core::Pipe(src, dst, [&](std::int64_t n) { counts.push_back(n); });
  }());
  EXPECT_EQ(err, base::eof());
  EXPECT_EQ(dst.written.size(), 10u);
  EXPECT_EQ(counts, std::vector<std::int64_t>{10});
}

TEST(Pipe, CountsBytesBeforeAFailedWrite) {
  IORunner io;
  ScriptedReader src(std::vector<ScriptedReader::Step>{{7, {}}});
  Error broken = Error::New("broken pipe");
  RecordingWriter dst(broken);
  std::vector<std::int64_t> counts;
  Error err = io.run([&]() -> Task<Error> {
    co_return co_await core::Pipe(src, dst, [&](std::int64_t n) { counts.push_back(n); });
  }());
  EXPECT_EQ(err, broken);
  EXPECT_EQ(counts, std::vector<std::int64_t>{7});
}

// A source of a numbered byte pattern that has `chunks[i]` bytes queued at
// its i-th read (cycling), fills as much of each buffer as it can and records
// how big each buffer was.
class ChunkedSource : public net::Reader {
 public:
  ChunkedSource(std::size_t total, std::vector<std::size_t> chunks) : total_(total), chunks_(std::move(chunks)) {}
  Task<net::IOResult> read(std::span<std::uint8_t> buf) override {
    offered.push_back(buf.size());
    const std::size_t queued = chunks_[reads_++ % chunks_.size()];
    const std::size_t n = std::min({buf.size(), queued, total_ - sent_});
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((sent_ + i) * 7 + 3);
    sent_ += n;
    returned.push_back(n);
    co_return net::IOResult{n, sent_ == total_ ? base::eof() : Error{}};
  }
  std::vector<std::size_t> offered, returned;

 private:
  std::size_t total_, sent_ = 0, reads_ = 0;
  std::vector<std::size_t> chunks_;
};

// Whatever sizes the source's reads come in, every byte arrives once and in
// order. A read after one that brought at least the small buffer's worth gets
// the full size (data flows); a read after several in a row that brought less
// gets the small buffer (the source trickles: the connection may now sit idle
// in that read); a single short read in a flow changes nothing.
TEST(Pipe, CarriesEveryByteInOrderAndWaitsIdleOnTheSmallBuffer) {
  constexpr std::size_t small = core::idleCopyBufferSize, full = core::copyBufferSize;
  const struct {
    const char* name;
    std::size_t total;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"bulk", 400000, {SIZE_MAX}},
      {"trickle", 5000, {1, 100, small - 1}},
      {"at the small size", 20000, {small, small, 3}},
      {"switching both ways", 600000, {small, full, full + 1, 700, small + 1, 2 * full, 10}},
      {"a flow that pauses", 900000, {full, full, 3, full, 1, 2, 3, 4, 5, 6, full}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IORunner io;
    ChunkedSource src(c.total, c.chunks);
    RecordingWriter dst;
    Error err = io.run(core::Pipe(src, dst, nullptr));
    EXPECT_EQ(err, base::eof());
    ASSERT_EQ(dst.written.size(), c.total);
    for (std::size_t i = 0; i < c.total; ++i) {
      ASSERT_EQ(dst.written[i], static_cast<std::uint8_t>(i * 7 + 3)) << "at byte " << i;
    }
    const std::size_t quiet = core::shortReadsBeforeIdleCopyBuffer;
    for (std::size_t i = 1; i < src.offered.size(); ++i) {
      if (src.returned[i - 1] >= small) {
        EXPECT_EQ(src.offered[i], full) << "read " << i;
      }
      if (i >= quiet && std::all_of(src.returned.begin() + static_cast<std::ptrdiff_t>(i - quiet),
                                    src.returned.begin() + static_cast<std::ptrdiff_t>(i),
                                    [&](std::size_t n) { return n < small; })) {
        EXPECT_EQ(src.offered[i], small) << "read " << i;
      }
      if (i >= 2 && src.returned[i - 2] >= small && src.returned[i - 1] < small) {
        EXPECT_EQ(src.offered[i], full) << "read " << i << ": one short read in a flow";
      }
    }
  }
}

TEST(Pipe2Way, SignsCountsByDirectionAndCarriesAHalfCloseThrough) {
  IORunner io;
  auto [a1, b1] = tcpPair(io);  // a1: the test's end, b1: rw1
  auto [a2, b2] = tcpPair(io);  // a2: the test's end, b2: rw2
  std::mutex mu;
  std::int64_t forward = 0, backward = 0;
  auto cb = [&](std::int64_t n) {
    std::lock_guard lk(mu);
    (n > 0 ? forward : backward) += n;
  };

  std::vector<std::uint8_t> up(300000), down(120000);
  std::iota(up.begin(), up.end(), 0);
  std::iota(down.begin(), down.end(), 7);

  // rw1's side sends everything and shuts down its write side; the far side
  // meets the end after the bytes, and still answers afterwards.
  auto fut = asio::co_spawn(io.context(), core::Pipe2Way(b1, b2, cb), asio::use_future);
  auto gotUp = io.run([&]() -> Task<std::vector<std::uint8_t>> {
    auto w = co_await a1->write(up);
    EXPECT_FALSE(w.err.failed());
    a1->closeWrite();
    co_return co_await readExactly(*a2, up.size() + 1);
  }());
  EXPECT_EQ(gotUp, up);
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "ended at the first end";
  auto gotDown = io.run([&]() -> Task<std::vector<std::uint8_t>> {
    auto w = co_await a2->write(down);
    EXPECT_FALSE(w.err.failed());
    a2->closeWrite();
    co_return co_await readExactly(*a1, down.size() + 1);
  }());
  EXPECT_EQ(gotDown, down);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fut.get(), base::eof());
  std::lock_guard lk(mu);
  EXPECT_EQ(forward, static_cast<std::int64_t>(up.size()));
  EXPECT_EQ(backward, -static_cast<std::int64_t>(down.size()));
  for (auto& c : {a1, b1, a2, b2}) c->close();
}

// A connection that records deadline changes and otherwise forwards to a
// real TCP connection.
class DeadlineSpy : public net::Conn {
 public:
  explicit DeadlineSpy(std::shared_ptr<net::TCPConn> c) : c_(std::move(c)) {}
  Task<net::IOResult> read(std::span<std::uint8_t> b) override { co_return co_await c_->read(b); }
  Task<net::IOResult> write(std::span<const std::uint8_t> b) override { co_return co_await c_->write(b); }
  Error close() override { return c_->close(); }
  Error closeWrite() override { return c_->closeWrite(); }
  Error abort() override { return c_->abort(); }
  Error setDeadline(base::TimePoint t) override {
    ++calls;
    return c_->setDeadline(t);
  }
  Error setReadDeadline(base::TimePoint t) override {
    ++calls;
    return c_->setReadDeadline(t);
  }
  Error setWriteDeadline(base::TimePoint t) override {
    ++calls;
    return c_->setWriteDeadline(t);
  }
  net::Endpoint localAddr() const override { return c_->localAddr(); }
  net::Endpoint remoteAddr() const override { return c_->remoteAddr(); }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<net::TCPConn> c_;
};

struct PairFixture {
  IORunner io;
  std::shared_ptr<net::TCPConn> app, local;    // the application and the accepted connection
  std::shared_ptr<net::TCPConn> tunnel, peer;  // the tunnel stream and its far end
  PairFixture() {
    std::tie(app, local) = tcpPair(io);
    std::tie(tunnel, peer) = tcpPair(io);
  }
  ~PairFixture() {
    for (auto& c : {app, local, tunnel, peer}) c->close();
  }
};

// The copy as the front-ends run it: both sides are ended as soon as it
// returns.
Task<Error> pairThenEnd(std::shared_ptr<net::Conn> local, std::shared_ptr<net::Conn> tunnel, base::Duration timeout) {
  Error err = co_await core::PipePairWithTimeout(local, tunnel, timeout);
  core::endPair(*local, *tunnel, err);
  co_return err;
}

TEST(PipePairWithTimeout, IdleInBothDirectionsTimesOut) {
  PairFixture f;
  auto start = base::Clock::now();
  Error err = f.io.run(core::PipePairWithTimeout(f.local, f.tunnel, std::chrono::milliseconds(300)));
  EXPECT_TRUE(base::isTimeout(err)) << err.text();
  EXPECT_GE(base::Clock::now() - start, std::chrono::milliseconds(300));
}

TEST(PipePairWithTimeout, TrafficFromTheTunnelAloneKeepsItAlive) {
  PairFixture f;
  const auto timeout = std::chrono::milliseconds(1000);
  auto fut = asio::co_spawn(f.io.context(), core::PipePairWithTimeout(f.local, f.tunnel, timeout), asio::use_future);
  // Tunnel-side traffic every 100 ms for 2.5 s: far longer than the timeout.
  std::size_t sent = 0;
  f.io.run([&]() -> Task<void> {
    std::vector<std::uint8_t> tick(10, 0x5a);
    for (int i = 0; i < 25; ++i) {
      auto w = co_await f.peer->write(tick);
      EXPECT_FALSE(w.err.failed());
      sent += tick.size();
      co_await sleepFor(std::chrono::milliseconds(100));
    }
  }());
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "ended while traffic flowed";
  auto got = f.io.run(readExactly(*f.app, sent));
  EXPECT_EQ(got.size(), sent);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(base::isTimeout(fut.get()));
}

TEST(PipePairWithTimeout, ZeroTimeoutNeverTouchesTheDeadline) {
  PairFixture f;
  auto spy = std::make_shared<DeadlineSpy>(f.local);
  auto fut = asio::co_spawn(f.io.context(), core::PipePairWithTimeout(spy, f.tunnel, base::Duration::zero()),
                            asio::use_future);
  std::vector<std::uint8_t> data(5000, 1);
  auto got = f.io.run([&]() -> Task<std::vector<std::uint8_t>> {
    co_await f.app->write(data);
    co_await f.peer->write(data);
    auto a = co_await readExactly(*f.peer, data.size());
    auto b = co_await readExactly(*f.app, data.size());
    a.insert(a.end(), b.begin(), b.end());
    co_return a;
  }());
  EXPECT_EQ(got.size(), 2 * data.size());
  f.app->closeWrite();
  f.peer->closeWrite();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fut.get(), base::eof());
  EXPECT_EQ(spy->calls.load(), 0);
}

// Whichever side shuts down its write side first, its far end meets end of
// stream after the bytes, the other side's answer still arrives, and the
// pair ends normally once both have.
TEST(PipePairWithTimeout, AHalfCloseOnEitherSideLetsTheAnswerThrough) {
  for (bool localFirst : {true, false}) {
    SCOPED_TRACE(localFirst ? "local side first" : "tunnel side first");
    PairFixture f;
    auto fut =
        asio::co_spawn(f.io.context(), pairThenEnd(f.local, f.tunnel, std::chrono::seconds(30)), asio::use_future);
    auto& first = localFirst ? f.app : f.peer;
    auto& second = localFirst ? f.peer : f.app;
    const std::vector<std::uint8_t> request(3000, 'q'), answer(70000, 'a');
    auto got = f.io.run([&]() -> Task<std::pair<std::size_t, std::size_t>> {
      co_await first->write(request);
      first->closeWrite();
      auto req = co_await readExactly(*second, request.size() + 1);  // + 1: the end must come
      co_await second->write(answer);
      second->closeWrite();
      auto ans = co_await readExactly(*first, answer.size() + 1);
      co_return std::pair{req.size(), ans.size()};
    }());
    EXPECT_EQ(got, std::pair(request.size(), answer.size()));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Error err = fut.get();
    EXPECT_EQ(err, base::eof()) << err.text();
  }
}

// After the local side has finished sending, a tunnel that stays silent
// still ends the pair at the idle time-out, and the application then sees
// the connection reset rather than ended.
TEST(PipePairWithTimeout, IdleAfterTheLocalHalfCloseTimesOutAndResets) {
  PairFixture f;
  auto fut = asio::co_spawn(
      f.io.context(), core::PipePairWithTimeout(f.local, f.tunnel, std::chrono::milliseconds(300)), asio::use_future);
  f.app->closeWrite();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Error err = fut.get();
  EXPECT_TRUE(base::isTimeout(err)) << err.text();
  core::endPair(*f.local, *f.tunnel, err);
  std::vector<std::uint8_t> buf(16);
  EXPECT_EQ(f.io.run(f.app->read(buf)).err.code(), std::errc::connection_reset);
}

// An abort on either side ends the pair at once, though the other direction
// is still open, and endPair passes it on as a reset to the other side.
TEST(PipePairWithTimeout, AnAbortEndsThePairAndIsPassedOnAsAReset) {
  for (bool localAborts : {true, false}) {
    SCOPED_TRACE(localAborts ? "application resets" : "tunnel side resets");
    PairFixture f;
    auto fut = asio::co_spawn(f.io.context(), core::PipePairWithTimeout(f.local, f.tunnel, base::Duration::zero()),
                              asio::use_future);
    auto& aborting = localAborts ? f.app : f.peer;
    auto& other = localAborts ? f.peer : f.app;
    const std::vector<std::uint8_t> some(1000, 's');
    auto got = f.io.run([&]() -> Task<std::size_t> {
      co_await aborting->write(some);
      co_return (co_await readExactly(*other, some.size())).size();
    }());
    EXPECT_EQ(got, some.size());
    aborting->abort();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Error err = fut.get();
    EXPECT_EQ(err.code(), std::errc::connection_reset) << err.text();
    core::endPair(*f.local, *f.tunnel, err);
    std::vector<std::uint8_t> buf(16);
    EXPECT_EQ(f.io.run(other->read(buf)).err.code(), std::errc::connection_reset);
  }
}

// The copy owns its two directions: when the task that awaits it is
// cancelled it ends both sides itself and returns once both directions have
// ended, rather than leaving them to run on unowned. Each side's far end
// then reads a reset, not a silent connection.
TEST(PipePairWithTimeout, ACancelledCopyEndsBothSidesBeforeItReturns) {
  PairFixture f;
  asio::cancellation_signal cancel;
  auto fut = asio::co_spawn(f.io.context(), core::PipePairWithTimeout(f.local, f.tunnel, base::Duration::zero()),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  const std::vector<std::uint8_t> some(100, 's');
  auto got = f.io.run([&]() -> Task<std::size_t> {
    co_await f.app->write(some);
    co_return (co_await readExactly(*f.peer, some.size())).size();
  }());
  ASSERT_EQ(got, some.size());
  asio::post(f.io.context(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(fut.get().failed());
  for (auto* farEnd : {&f.app, &f.peer}) {
    // Bounded: a side left open would only time out.
    (*farEnd)->setDeadline(base::Clock::now() + std::chrono::seconds(10));
    std::vector<std::uint8_t> buf(16);
    EXPECT_EQ(f.io.run((*farEnd)->read(buf)).err.code(), std::errc::connection_reset);
  }
}

}  // namespace
