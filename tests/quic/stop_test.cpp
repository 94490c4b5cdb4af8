// Stopping: a listener or a connection told to stop closes with
// CONNECTION_CLOSE, so the peer learns of it at once rather than from its
// idle time-out, and returns once its tasks have ended; afterwards nothing
// keeps the objects alive but the application's own references, and a
// stream held past its connection fails instead of touching it. A dial given
// up closes its attempt as well.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context_pool.h"
#include "base/spawn_bound.h"
#include "fixture.h"
#include "packet_conn_wrapper.h"

namespace quic::test {
namespace {

using base::Task;

// Loop::run wants a value.
Task<bool> finished(Task<void> t) {
  co_await std::move(t);
  co_return true;
}

// Long enough that only a CONNECTION_CLOSE can end a test in time.
Config patientConfig() {
  auto c = testConfig();
  c.maxIdleTimeout = std::chrono::minutes(10);
  return c;
}

Task<Result<Pair>> patientPair(asio::any_io_executor ex) {
  co_return co_await connectPair(ex, patientConfig(), patientConfig());
}

// Waits, within a bound, until every one of the objects is gone.
template <class... T>
Task<bool> allGone(std::weak_ptr<T>... w) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 1000; ++i) {
    if ((w.expired() && ...)) co_return true;
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return false;
}

TEST(Stop, ThePeerLearnsFromAConnectionClose) {
  struct Case {
    const char* name;
    bool stopListener;  // else the client connection stops
  } cases[] = {{"listener", true}, {"client connection", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto r = loop.run(patientPair(loop.ex()));
    ASSERT_TRUE(r) << r.error().text();
    auto p = *r;
    auto& stopped = c.stopListener ? p.server : p.client;
    auto& peer = c.stopListener ? p.client : p.server;
    if (c.stopListener) {
      loop.run(finished(p.listener->stop()));
    } else {
      loop.run(finished(p.client->stop()));
    }
    ASSERT_TRUE(stopped->closeInfo());
    auto accepted = loop.run(peer->acceptStream());
    EXPECT_FALSE(accepted);
    auto info = peer->closeInfo();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->remote);
    EXPECT_FALSE(info->idleTimeout);
    if (!c.stopListener) {
      EXPECT_TRUE(info->application);
      EXPECT_EQ(info->code, 0u);
    }
    p.close();
  }
}

TEST(Stop, ObjectsGoWithTheLastReferenceAndHeldStreamsFail) {
  Loop loop;
  auto r = loop.run(patientPair(loop.ex()));
  ASSERT_TRUE(r) << r.error().text();
  auto p = std::move(*r);
  auto streams = loop.run(openAccepted(p));
  ASSERT_TRUE(streams) << streams.error().text();
  auto [cs, ss] = std::move(*streams);
  std::weak_ptr<Connection> client = p.client, server = p.server;
  std::weak_ptr<Listener> listener = p.listener;
  std::weak_ptr<Stream> serverStream = ss;

  loop.run(finished(p.client->stop()));
  loop.run(finished(p.listener->stop()));
  p.client.reset();
  p.server.reset();
  p.listener.reset();
  ss.reset();
  // No reference cycle holds them: listener -> connection -> stream only.
  EXPECT_TRUE(loop.run(allGone(client, server, listener, serverStream)));

  // The client's stream outlives its connection and fails cleanly.
  std::uint8_t b = 0;
  auto w = loop.run(cs->write({&b, 1}));
  EXPECT_TRUE(w.err.failed());
  auto rd = loop.run(cs->read({&b, 1}));
  EXPECT_TRUE(rd.err.failed());
  cs->cancelRead(1);
  cs->cancelWrite(1);
  EXPECT_FALSE(cs->close().failed());
  p.close();
}

TEST(Stop, StopWaitsForTheCloseOfAConnectionClosingAlready) {
  // closeWithError waits for unacknowledged stream data; stop() sends the
  // close at once and still carries the application's code.
  Loop loop;
  auto r = loop.run(patientPair(loop.ex()));
  ASSERT_TRUE(r) << r.error().text();
  auto p = *r;
  auto streams = loop.run(openAccepted(p));
  ASSERT_TRUE(streams) << streams.error().text();
  std::vector<std::uint8_t> data(256 * 1024, 7);
  auto w = loop.run(streams->first->write(data));
  ASSERT_FALSE(w.err.failed());
  EXPECT_FALSE((p.client->closeWithError(42, "bye")).failed());
  loop.run(finished(p.client->stop()));
  loop.run(p.server->acceptStream());
  auto info = p.server->closeInfo();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->remote);
  EXPECT_EQ(info->code, 42u);
  EXPECT_EQ(info->reason, "bye");
  p.close();
}

// The length of the datagram's first packet when that is a QUIC v1 Initial,
// else 0. The fixed bit is not looked at: a peer may grease it.
std::size_t leadingInitial(std::span<const std::uint8_t> d) {
  auto varint = [&](std::size_t& at, std::uint64_t& v) {
    if (at >= d.size()) return false;
    const std::size_t len = std::size_t{1} << (d[at] >> 6);
    if (at + len > d.size()) return false;
    v = d[at] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | d[at + i];
    at += len;
    return true;
  };
  if (d.size() < 7 || (d[0] & 0xb0) != 0x80 || d[1] != 0 || d[2] != 0 || d[3] != 0 || d[4] != 1) return 0;
  std::size_t at = 5;
  at += 1 + d[at];  // destination id
  if (at >= d.size()) return 0;
  at += 1 + d[at];  // source id
  std::uint64_t token = 0, length = 0;
  if (!varint(at, token)) return 0;
  at += token;
  if (!varint(at, length) || at + length > d.size()) return 0;
  return at + length;
}

// The client's end of a path that holds back the server's answers, so that
// a dial stays in its handshake for as long as the test likes.
class HeldBackAnswers final : public testing_support::PacketConnWrapper {
 public:
  enum class Passed {
    nothing,         // the client has its Initial keys only
    initialPackets,  // it has its handshake keys, never the server's certificate and Finished
    flightAtOnce,    // held until release(), then read in one go: the handshake completes there
  };
  HeldBackAnswers(std::shared_ptr<net::PacketConn> inner, Passed passed)
      : PacketConnWrapper(std::move(inner)), passed_(passed) {}

  // The server's datagrams held back, or the Initial packets passed on: the
  // client reads one before its next handler runs.
  int answers() const { return answers_; }

  // flightAtOnce: at the next datagram that arrives (the test sends one
  // byte), runs before where the client runs, then hands over everything
  // held, one datagram a read, without a wait in between.
  void release(std::function<void()> before) {
    std::lock_guard lock(mu_);
    before_ = std::move(before);
  }

  Task<net::PacketResult> readFrom(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (!released_.empty()) {
        auto [pkt, from] = std::move(released_.front());
        released_.pop_front();
        const auto n = std::min(pkt.size(), buf.size());
        std::copy_n(pkt.begin(), n, buf.begin());
        co_return net::PacketResult{n, from, {}};
      }
      auto r = co_await inner_->readFrom(buf);
      if (r.err.failed()) co_return r;
      switch (passed_) {
        case Passed::nothing:
          ++answers_;
          break;
        case Passed::initialPackets:
          if (auto n = leadingInitial(buf.first(r.n)); n > 0) {
            r.n = n;
            ++answers_;
            co_return r;
          }
          break;
        case Passed::flightAtOnce: {
          if (r.n > 1) {
            held_.emplace_back(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)),
                               r.from);
            ++answers_;
          }
          std::function<void()> before;
          {
            std::lock_guard lock(mu_);
            before = std::exchange(before_, nullptr);
          }
          if (before) {
            before();
            released_ = std::exchange(held_, {});
          }
          break;
        }
      }
    }
  }

 private:
  using Datagram = std::pair<std::vector<std::uint8_t>, net::Endpoint>;
  const Passed passed_;
  std::atomic<int> answers_{0};
  std::deque<Datagram> held_, released_;  // where the client runs
  std::mutex mu_;
  std::function<void()> before_;
};

// What a dial came to: no error once connected; what it threw as an error.
Task<Error> dialOutcome(std::shared_ptr<net::PacketConn> pc, net::Endpoint to, Config cfg) {
  try {
    auto c = co_await dial(pc, to, kHost, clientTLS(), cfg);
    if (!c) co_return c.error();
    co_return Error{};
  } catch (const std::exception& e) {
    co_return Error::Format("dial threw: {}", e.what());
  }
}

Task<Error> dialAnew(asio::any_io_executor ex, net::Endpoint to, Config cfg) {
  std::shared_ptr<net::PacketConn> pc = udp(ex);
  auto c = co_await dial(pc, to, kHost, clientTLS(), cfg);
  if (!c) co_return c.error();
  co_await (*c)->stop();
  pc->close();
  co_return Error{};
}

// Sends one byte to the port on loopback.
void nudge(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char byte = 0;
  EXPECT_EQ(::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
  ::close(fd);
}

// A dial given up in its handshake (its caller cancelled: a client stopping,
// a reconnection abandoned) closes its attempt at the level the handshake
// has reached, so the server lets go of it at once rather than at its
// time-out; the attempt's tasks end and release the packet connection. So
// does one whose handshake completes just as the cancellation comes.
TEST(Stop, ADialCancelledInItsHandshakeClosesTheAttempt) {
  using enum HeldBackAnswers::Passed;
  struct Case {
    const char* name;
    HeldBackAnswers::Passed passed;
    bool pinned;  // the dial runs on a pinned context, as the client's does; else on a strand
  } cases[] = {
      {"Initial keys only, pinned context", nothing, true},
      {"handshake keys, pinned context", initialPackets, true},
      {"handshake completing, pinned context", flightAtOnce, true},
      {"Initial keys only, strand", nothing, false},
      {"handshake keys, strand", initialPackets, false},
      {"handshake completing, strand", flightAtOnce, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ContextPool pool(1);
    Loop loop;
    // One handshake at a time, and no time-out that could end the first
    // during the test: the server answers a second client only once it has
    // let go of the first.
    auto cfg = patientConfig();
    cfg.handshakeIdleTimeout = std::chrono::minutes(10);
    cfg.maxPendingHandshakes = 1;
    std::shared_ptr<net::PacketConn> serverPc = udp(loop.ex());
    auto l = listen(loop.ex(), serverPc, serverTLS(), cfg);
    ASSERT_TRUE(l) << l.error().text();
    const net::Endpoint to = serverPc->localAddr();

    auto held = std::make_shared<HeldBackAnswers>(udp(loop.ex()), c.passed);
    const std::weak_ptr<net::PacketConn> heldGone = held;
    asio::any_io_executor ex = c.pinned ? pool.next() : asio::make_strand(loop.ex());
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto outcome = base::spawnBound(ex, dialOutcome(held, to, cfg), cancel, asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held->answers() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(held->answers(), 0) << "the server never answered";
    auto emit = [ex, cancel] { asio::post(ex, [cancel] { cancel->emit(asio::cancellation_type::terminal); }); };
    if (c.passed == flightAtOnce) {
      // Once the server's first flight is all in (it comes in one burst),
      // the cancellation lands right behind the reads that complete the
      // handshake.
      for (int seen = 0; seen != held->answers() && std::chrono::steady_clock::now() < deadline;) {
        seen = held->answers();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      held->release(emit);
      nudge(held->localAddr().port());
    } else {
      emit();
    }
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto err = outcome.get();
    EXPECT_TRUE(err.is(Error::FromCode(asio::error::operation_aborted))) << err.text();

    // Nothing of the attempt still holds the packet connection.
    held.reset();
    EXPECT_TRUE(loop.run(allGone(heldGone)));

    // Far shorter than the server's time-out: only the attempt's close frees
    // the server's one place for a handshake in time.
    auto second = patientConfig();
    second.handshakeIdleTimeout = std::chrono::seconds(20);
    auto again = loop.run(dialAnew(loop.ex(), to, second));
    EXPECT_FALSE(again.failed()) << again.text();
    loop.run(finished((*l)->stop()));
    serverPc->close();
  }
}

// Writing in place: the room a stream hands out is sent as written.
Task<Error> writeInPlace(std::shared_ptr<Pair> p) {
  auto streams = co_await openAccepted(*p);
  if (!streams) co_return streams.error();
  auto [cs, ss] = *streams;
  std::vector<std::uint8_t> sent;
  for (int i = 0; i < 40; ++i) {
    std::span<std::uint8_t> room;
    auto got = co_await cs->writableSpace({&room, 1});
    if (!got) co_return got.error();
    std::size_t n = std::min<std::size_t>(room.size(), 1000 + i * 97);
    for (std::size_t k = 0; k < n; ++k) room[k] = static_cast<std::uint8_t>(sent.size() + k);
    sent.insert(sent.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
    if (auto e = cs->commitWrite(n); e.failed()) co_return e;
  }
  cs->close();
  std::vector<std::uint8_t> got, buf(8192);
  for (;;) {
    auto r = co_await ss->read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err == base::eof()) break;
    if (r.err.failed()) co_return r.err;
  }
  if (got != sent) co_return Error::Format("{} bytes written in place arrived as {}", sent.size(), got.size());
  co_return Error{};
}

TEST(WritableSpace, BytesWrittenInPlaceArriveOnlyOnTheStreamsOwnContext) {
  {
    base::ContextPool pool(1);
    auto ex = pool.next();
    auto p = std::make_shared<Pair>();
    auto run = [&](auto task) { return asio::co_spawn(ex, std::move(task), asio::use_future).get(); };
    auto r = run(
        [](asio::any_io_executor ex) -> Task<std::optional<Result<Pair>>> { co_return co_await connectPair(ex); }(ex));
    ASSERT_TRUE(*r) << (*r).error().text();
    *p = **r;
    auto err =
        run([](std::shared_ptr<Pair> p) -> Task<std::optional<Error>> { co_return co_await writeInPlace(p); }(p));
    EXPECT_FALSE((*err).failed()) << err->text();
    p->close();
  }
  // Elsewhere the room could move under the caller: refused.
  Loop loop;
  auto r = loop.run(connectPair(loop.ex()));
  ASSERT_TRUE(r) << r.error().text();
  auto p = *r;
  auto s = loop.run(p.client->openStream());
  ASSERT_TRUE(s);
  std::span<std::uint8_t> room;
  EXPECT_FALSE(loop.run((*s)->writableSpace({&room, 1})));
  p.close();
}

}  // namespace
}  // namespace quic::test
