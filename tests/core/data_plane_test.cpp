#include "core/data_plane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <numeric>
#include <vector>

#include "../quic/fixture.h"
#include "base/context_pool.h"
#include "core/streams.h"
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

// An application that stops reading for the time-out ends the pair, though
// it keeps sending: each write to it has its own deadline, which its reads
// do not push.
TEST(PipePairWithTimeout, AnApplicationThatStopsReadingEndsThePairThoughItSends) {
  PairFixture f;
  const auto timeout = std::chrono::milliseconds(500);
  auto fut = asio::co_spawn(f.io.context(), pairThenEnd(f.local, f.tunnel, timeout), asio::use_future);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The far end answers without pause and drains the upload; the
  // application uploads a little every 50 ms and never reads.
  auto pour = [](std::shared_ptr<net::TCPConn> c, std::size_t chunk, std::chrono::milliseconds pause,
                 std::shared_ptr<std::atomic<bool>> stop) -> Task<void> {
    std::vector<std::uint8_t> buf(chunk, 'x');
    while (!*stop) {
      if ((co_await c->write(buf)).err.failed()) co_return;
      if (pause.count()) co_await sleepFor(pause);
    }
  };
  auto drain = [](std::shared_ptr<net::TCPConn> c) -> Task<void> {
    std::vector<std::uint8_t> buf(65536);
    while (!(co_await c->read(buf)).err.failed()) {
    }
  };
  asio::co_spawn(f.io.context(), pour(f.peer, 65536, std::chrono::milliseconds(0), stop), asio::detached);
  asio::co_spawn(f.io.context(), drain(f.peer), asio::detached);
  asio::co_spawn(f.io.context(), pour(f.app, 100, std::chrono::milliseconds(50), stop), asio::detached);
  const auto ended = fut.wait_for(std::chrono::seconds(30));
  *stop = true;
  ASSERT_EQ(ended, std::future_status::ready) << "the pair never ended";
  Error err = fut.get();
  EXPECT_TRUE(base::isTimeout(err)) << err.text();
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
// then reads a reset, not a silent connection. (On a strand: a cancellation
// may only be emitted where the task it cancels runs, and the runner's
// context has two threads.)
TEST(PipePairWithTimeout, ACancelledCopyEndsBothSidesBeforeItReturns) {
  PairFixture f;
  auto strand = asio::make_strand(f.io.context());
  asio::cancellation_signal cancel;
  auto fut = asio::co_spawn(strand, core::PipePairWithTimeout(f.local, f.tunnel, base::Duration::zero()),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  const std::vector<std::uint8_t> some(100, 's');
  auto got = f.io.run([&]() -> Task<std::size_t> {
    co_await f.app->write(some);
    co_return (co_await readExactly(*f.peer, some.size())).size();
  }());
  ASSERT_EQ(got, some.size());
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(fut.get().failed());
  for (auto* farEnd : {&f.app, &f.peer}) {
    // Bounded: a side left open would only time out.
    (*farEnd)->setDeadline(base::Clock::now() + std::chrono::seconds(10));
    std::vector<std::uint8_t> buf(16);
    EXPECT_EQ(f.io.run((*farEnd)->read(buf)).err.code(), std::errc::connection_reset);
  }
}

// A connection whose reads wait until the test ends its data (end of stream)
// or the copy ends it (abort or close: the read then fails), and which
// records how it was ended. For a copy that runs on the test's own thread,
// where the order of the handlers is the order in which they were queued.
class HeldConn : public net::Conn {
 public:
  explicit HeldConn(asio::any_io_executor ex) : wake_(ex, asio::steady_timer::time_point::max()) {}
  Task<net::IOResult> read(std::span<std::uint8_t>) override {
    ++reading;
    while (!end_.failed()) co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    --reading;
    co_return net::IOResult{0, end_};
  }
  Task<net::IOResult> write(std::span<const std::uint8_t> b) override { co_return net::IOResult{b.size(), {}}; }
  // The far end has finished sending.
  void finish() { end(base::eof()); }
  Error close() override {
    end(Error::New("closed"));
    return {};
  }
  Error closeWrite() override { return {}; }
  Error abort() override {
    aborted = true;
    end(Error::New("aborted"));
    return {};
  }
  Error setDeadline(base::TimePoint) override { return {}; }
  Error setReadDeadline(base::TimePoint) override { return {}; }
  Error setWriteDeadline(base::TimePoint) override { return {}; }
  net::Endpoint localAddr() const override { return {}; }
  net::Endpoint remoteAddr() const override { return {}; }

  int reading = 0;
  bool aborted = false;

 private:
  void end(Error e) {
    if (!end_.failed()) end_ = std::move(e);
    wake_.cancel();
  }
  asio::steady_timer wake_;
  Error end_;
};

// A cancellation that meets one direction as it ends: the direction's end
// reaches the copy either once the cancellation has stopped its wait, or
// before it, with the cancellation coming while the copy has yet to resume.
// Either way the copy ends both sides and returns an error, once both
// directions have ended.
TEST(PipePairWithTimeout, ACancellationAsOneDirectionEndsStillEndsBothSides) {
  for (bool endQueuedFirst : {true, false}) {
    SCOPED_TRACE(endQueuedFirst ? "cancelled before the end is taken" : "cancelled after the end is taken");
    asio::io_context io;
    auto local = std::make_shared<HeldConn>(io.get_executor());
    auto tunnel = std::make_shared<HeldConn>(io.get_executor());
    asio::cancellation_signal cancel;
    bool returned = false;
    std::exception_ptr thrown;
    Error err;
    asio::co_spawn(io, core::PipePairWithTimeout(local, tunnel, base::Duration::zero()),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Error r) {
                     returned = true;
                     thrown = e;
                     err = std::move(r);
                   }));
    io.poll();
    ASSERT_EQ(local->reading + tunnel->reading, 2) << "both directions wait in a read";
    asio::post(io, [&] {
      local->finish();
      if (endQueuedFirst) {
        cancel.emit(asio::cancellation_type::terminal);
      } else {
        asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
      }
    });
    // Bounded: a copy that loses track of a direction never returns.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(returned) << "the copy did not return";
    EXPECT_FALSE(thrown) << "the cancellation escaped as an exception";
    EXPECT_TRUE(err.failed());
    EXPECT_TRUE(local->aborted);
    EXPECT_TRUE(tunnel->aborted);
    EXPECT_EQ(local->reading + tunnel->reading, 0) << "a direction still runs";
  }
}

// A loopback TCP pair on the given executor.
Task<std::pair<std::shared_ptr<net::TCPConn>, std::shared_ptr<net::TCPConn>>> tcpPairOn(asio::any_io_executor ex) {
  asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket out(ex);
  co_await out.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto in = co_await acc.async_accept(asio::use_awaitable);
  co_return std::pair{net::TCPConn::make(std::move(out)), net::TCPConn::make(std::move(in))};
}

std::uint8_t byteAt(std::size_t i, std::uint8_t seed) {
  return static_cast<std::uint8_t>((i * 167) ^ (i >> 11) ^ seed);
}

// Sends total bytes in writes that alternate between runs of tiny ones (the
// copy loop falls back to its small buffer) and large ones, then half-closes.
Task<Error> sendThenHalfClose(std::shared_ptr<net::TCPConn> c, std::size_t total, std::uint8_t seed) {
  std::vector<std::uint8_t> buf(200000);
  std::size_t sent = 0;
  for (int i = 0; sent < total; ++i) {
    const std::size_t want = (i / 8) % 2 == 0 ? 1 + i % 300 : 50000 + (i * 7919) % 150000;
    const std::size_t n = std::min(want, total - sent);
    for (std::size_t k = 0; k < n; ++k) buf[k] = byteAt(sent + k, seed);
    auto w = co_await c->write({buf.data(), n});
    if (w.err.failed()) co_return w.err;
    sent += n;
  }
  co_return c->closeWrite();
}

// Reads to end of stream and checks every byte.
Task<Error> receiveAll(std::shared_ptr<net::TCPConn> c, std::size_t total, std::uint8_t seed) {
  std::vector<std::uint8_t> buf(70000);
  std::size_t got = 0;
  for (;;) {
    auto r = co_await c->read(buf);
    for (std::size_t k = 0; k < r.n; ++k) {
      if (buf[k] != byteAt(got + k, seed)) co_return Error::Format("byte {} differs", got + k);
    }
    got += r.n;
    if (r.err == base::eof()) break;
    if (r.err.failed()) co_return r.err;
  }
  if (got != total) co_return Error::Format("{} of {} bytes arrived", got, total);
  co_return Error{};
}

// A QUIC stream with its two ends made into the tunnel sides of a client's
// and a server's copy, and a TCP pair at each outer end.
struct Tunnel {
  quic::test::Pair quic;
  std::shared_ptr<net::TCPConn> app, local, remote, dest;
  std::shared_ptr<net::Conn> tunnel;     // the client's end, as its front-ends get it
  std::shared_ptr<net::Stream> request;  // the server's end, as it serves it
};

Task<base::Result<Tunnel>> makeTunnel() {
  auto ex = co_await asio::this_coro::executor;
  auto pair = co_await quic::test::connectPair(ex);
  if (!pair) co_return pair.error();
  Tunnel t;
  t.quic = *pair;
  auto streams = co_await quic::test::openAccepted(t.quic);
  if (!streams) co_return streams.error();
  std::tie(t.app, t.local) = co_await tcpPairOn(ex);
  std::tie(t.remote, t.dest) = co_await tcpPairOn(ex);
  t.tunnel = std::make_shared<core::QUICConn>(streams->first, net::Endpoint{}, net::Endpoint{});
  t.request = std::make_shared<core::WrappedQUICStream>(streams->second);
  co_return t;
}

Task<Error> clientCopy(std::shared_ptr<net::Conn> local, std::shared_ptr<net::Conn> tunnel, base::Duration timeout) {
  Error err = co_await core::PipePairWithTimeout(local, tunnel, timeout);
  core::endPair(*local, *tunnel, err);
  co_return err;
}

Task<Error> serverCopy(std::shared_ptr<net::Stream> request, std::shared_ptr<net::Stream> remote,
                       std::shared_ptr<std::array<std::int64_t, 2>> counted) {
  // (Named first: g++ 12 destroys a temporary inside a co_await expression twice.)
  core::ByteCountFunc count = [counted](std::int64_t n) { (*counted)[n < 0] += n; };
  Error err = co_await core::Pipe2Way(request, remote, count);
  core::endPair(*remote, *request, err);
  co_return err;
}

// Runs the client's and the server's copy through t next to the peers' tasks
// (each direction's sender and receiver), each bounded, until all have
// ended: both copies at end of stream, every peer task without an error.
void expectCopiedToTheEnd(const asio::any_io_executor& ex, Tunnel& t, base::Duration timeout,
                          std::shared_ptr<std::array<std::int64_t, 2>> counted, std::array<Task<Error>, 4> peers) {
  std::vector<std::future<Error>> ends;
  ends.push_back(asio::co_spawn(ex, clientCopy(t.local, t.tunnel, timeout), asio::use_future));
  ends.push_back(asio::co_spawn(ex, serverCopy(t.request, t.remote, std::move(counted)), asio::use_future));
  for (auto& p : peers) ends.push_back(asio::co_spawn(ex, std::move(p), asio::use_future));
  std::vector<Error> errs;
  for (auto& f : ends) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    errs.push_back(f.get());
  }
  t.quic.close();
  EXPECT_EQ(errs[0], base::eof()) << "client: " << errs[0].text();
  EXPECT_EQ(errs[1], base::eof()) << "server: " << errs[1].text();
  for (std::size_t i = 2; i < errs.size(); ++i) EXPECT_FALSE(errs[i].failed()) << i << ": " << errs[i].text();
}

// An application and a destination joined the way the client and the server
// join them, over a real QUIC stream on its own pinned context: there the
// copy loops read each socket straight into the stream's send buffer and
// write received bytes to the socket from where they arrived. Megabytes cross
// both ways at once byte-exact, in bulk and in trickles, the server counts
// them, and each half-close arrives after its bytes.
TEST(InPlaceCopy, CarriesBothWaysByteExactThroughAStreamOnItsOwnContext) {
  constexpr std::size_t up = 6 << 20, down = (4 << 20) + 777;
  for (auto timeout : {base::Duration::zero(), base::Duration(std::chrono::minutes(1))}) {
    SCOPED_TRACE(timeout.count());
    base::ContextPool pool(1);
    auto ex = pool.next();
    auto t = testing_support::awaitTask(ex, makeTunnel());
    ASSERT_TRUE(t) << t.error().text();
    auto counted = std::make_shared<std::array<std::int64_t, 2>>();
    ASSERT_NO_FATAL_FAILURE(expectCopiedToTheEnd(ex, *t, timeout, counted,
                                                 {sendThenHalfClose(t->app, up, 1), receiveAll(t->dest, up, 1),
                                                  sendThenHalfClose(t->dest, down, 2), receiveAll(t->app, down, 2)}));
    EXPECT_EQ((*counted)[0], static_cast<std::int64_t>(up));
    EXPECT_EQ((*counted)[1], -static_cast<std::int64_t>(down));
  }
}

// Sleeps, then reads to end of stream and checks every byte: a far end that
// stops reading for a while.
Task<Error> receiveAllAfter(std::shared_ptr<net::TCPConn> c, std::chrono::milliseconds pause, std::size_t total,
                            std::uint8_t seed) {
  co_await sleepFor(pause);
  co_return co_await receiveAll(std::move(c), total, seed);
}

// Sends a burst, then nothing: the connection stays open and silent.
Task<Error> sendThenFallSilent(std::shared_ptr<net::TCPConn> c, std::size_t total) {
  std::vector<std::uint8_t> buf(total);
  for (std::size_t k = 0; k < total; ++k) buf[k] = byteAt(k, 3);
  co_return (co_await c->write(buf)).err;
}

// The bytes that arrive until the connection ends, however it ends.
Task<std::size_t> countUntilEnd(std::shared_ptr<net::TCPConn> c) {
  std::vector<std::uint8_t> buf(70000);
  std::size_t got = 0;
  for (;;) {
    auto r = co_await c->read(buf);
    got += r.n;
    if (r.err.failed()) co_return got;
  }
}

// The client's idle time-out measures the local side's silence, also where
// the copy reads the local socket straight into the stream's send buffer
// (after data has flowed): an application that goes quiet ends the pair
// after the time-out, while an upload that the tunnel holds back because the
// far end has stopped reading for longer than that arrives whole.
TEST(InPlaceCopy, TheIdleTimeOutCountsOnlyTheLocalSidesSilence) {
  const auto timeout = std::chrono::seconds(2);
  {
    SCOPED_TRACE("the application falls silent after a flow");
    constexpr std::size_t burst = 2 << 20;
    base::ContextPool pool(1);
    auto ex = pool.next();
    auto t = testing_support::awaitTask(ex, makeTunnel());
    ASSERT_TRUE(t) << t.error().text();
    auto counted = std::make_shared<std::array<std::int64_t, 2>>();
    const auto start = base::Clock::now();
    auto client = asio::co_spawn(ex, clientCopy(t->local, t->tunnel, timeout), asio::use_future);
    auto server = asio::co_spawn(ex, serverCopy(t->request, t->remote, counted), asio::use_future);
    auto sent = asio::co_spawn(ex, sendThenFallSilent(t->app, burst), asio::use_future);
    auto arrived = asio::co_spawn(ex, countUntilEnd(t->dest), asio::use_future);
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(sent.get().failed());
    // Bounded: the copy that never ends is the fault looked for.
    ASSERT_EQ(client.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the pair never timed out";
    Error err = client.get();
    EXPECT_TRUE(base::isTimeout(err)) << err.text();
    EXPECT_GE(base::Clock::now() - start, timeout);
    ASSERT_EQ(server.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    server.get();
    ASSERT_EQ(arrived.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(arrived.get(), burst);
    t->quic.close();
  }
  {
    SCOPED_TRACE("the far end stops reading for longer than the time-out");
    constexpr std::size_t up = 32 << 20;
    base::ContextPool pool(1);
    auto ex = pool.next();
    auto t = testing_support::awaitTask(ex, makeTunnel());
    ASSERT_TRUE(t) << t.error().text();
    expectCopiedToTheEnd(ex, *t, timeout, std::make_shared<std::array<std::int64_t, 2>>(),
                         {sendThenHalfClose(t->app, up, 4), receiveAllAfter(t->dest, std::chrono::seconds(5), up, 4),
                          sendThenHalfClose(t->dest, 0, 5), receiveAll(t->app, 0, 5)});
  }
}

}  // namespace
