// Stopping: a listener or a connection told to stop closes with
// CONNECTION_CLOSE, so the peer learns of it at once rather than from its
// idle time-out, and returns once its tasks have ended; afterwards nothing
// keeps the objects alive but the application's own references, and a
// stream held past its connection fails instead of touching it.
#include <boost/asio/steady_timer.hpp>

#include "base/context_pool.h"
#include "fixture.h"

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
