// Datagrams, keep-alive and idle time-outs over loopback.
#include "fixture.h"
#include "lossy_conn.h"
#include "quic/errors.h"

namespace quic::test {
namespace {

using base::Task;

TEST(DatagramPayload, LargestThePeerAccepts) {
  struct Case {
    std::uint64_t frameSize;
    std::int64_t payload;
  };
  // Pairs of frame size and largest payload: sizes up to 2 leave none, 65 and 66 both give 63, and
  // 1220 gives 1217, the limit used below.
  for (auto c : {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{65, 63}, Case{66, 63}, Case{1220, 1217}}) {
    EXPECT_EQ(detail::maxDatagramPayload(c.frameSize), c.payload) << c.frameSize;
  }
  auto e = messageTooLarge(1217);
  EXPECT_EQ(e.text(), "message too large (max 1217 bytes)");
  // The limit travels in the error as the value under ErrMessageToLarge, which the tests below
  // compare instead of the text.
  EXPECT_EQ(e.valueOf(ErrMessageToLarge), 1217);
}

using Datagrams = PairTest;

TEST_F(Datagrams, LargestPayloadArrivesOneMoreIsRefused) {
  auto err = loop.run([&]() -> Task<Error> {
    std::vector<std::uint8_t> big(1217);
    // A position-dependent pattern, so a truncated or shifted payload does not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    // Several, so that some go out behind acknowledgements and stream frames.
    auto st = co_await p.client->openStream();
    if (!st) co_return st.error();
    std::vector<std::uint8_t> filler(4000, 1);
    // Each datagram follows a 4000-byte stream write; the write's result is not checked.
    for (int i = 0; i < 20; ++i) {
      co_await (*st)->write(filler);
      if (auto e = co_await p.client->sendMessage(big); e.failed()) co_return e;
    }
    for (int i = 0; i < 20; ++i) {
      auto m = co_await p.server->receiveMessage();
      if (!m) co_return m.error();
      if (*m != big) co_return Error::Format("datagram {} differs ({} bytes)", i, m->size());
    }
    std::vector<std::uint8_t> tooBig(1218);
    auto e = co_await p.client->sendMessage(tooBig);
    // 1218 is one byte past the limit, and the refusal must name 1217 as the maximum.
    if (e.valueOf(ErrMessageToLarge) != 1217) co_return Error::Format("1218 bytes gave '{}'", e.text());
    co_return Error{};
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

// The receiving queue holds a burst while nobody reads, and drops what comes
// beyond it rather than growing without bound.
TEST_F(Datagrams, ReceiveQueueKeepsTheFirst1024Unread) {
  auto err = loop.run([&]() -> Task<Error> {
    // 1100 sends, 76 more than the queue keeps; each carries its index little-endian in its first
    // two bytes.
    for (int i = 0; i < 1100; ++i) {
      std::vector<std::uint8_t> m(100);
      m[0] = static_cast<std::uint8_t>(i);
      m[1] = static_cast<std::uint8_t>(i >> 8);
      if (auto e = co_await p.client->sendMessage(m); e.failed()) co_return e;
    }
    // Stream data sent after the datagrams arrives after them on loopback.
    auto st = co_await p.client->openStream();
    if (!st) co_return st.error();
    std::uint8_t one = 1;
    co_await (*st)->write({&one, 1});
    auto s = co_await p.server->acceptStream();
    if (!s) co_return s.error();
    // Once this byte is read, every datagram sent before it has reached the server's queue.
    co_await (*s)->read({&one, 1});
    // Closing the client ends the connection, so receiveMessage fails once the queue is drained
    // and the loop below stops.
    p.client->closeWithError(0, "");
    int n = 0;
    for (;;) {
      auto m = co_await p.server->receiveMessage();
      if (!m) break;
      const int got = (*m)[0] | ((*m)[1] << 8);
      // The kept ones must be the first 1024, in send order, with the overflow dropped.
      if (got != n) co_return Error::Format("datagram {} arrived as {}", got, n);
      ++n;
    }
    if (n != 1024) co_return Error::Format("{} datagrams kept", n);
    co_return Error{};
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

TEST(DatagramsOff, PeerWithoutDatagramsRefusesAll) {
  Loop loop;
  auto err = loop.run([&]() -> Task<Error> {
    auto off = testConfig();
    // This is the server's config, the first one connectPair takes, so the client's send is
    // refused with a maximum of 0.
    off.enableDatagrams = false;
    auto pr = co_await connectPair(co_await asio::this_coro::executor, off, testConfig());
    if (!pr) co_return pr.error();
    auto p = *pr;
    std::vector<std::uint8_t> m(1);
    auto e = co_await p.client->sendMessage(m);
    p.close();
    if (e.valueOf(ErrMessageToLarge) != 0) co_return Error::Format("got '{}'", e.text());
    co_return Error{};
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

// Shortened periods: idle time-out 2 s, keep-alive every 250 ms.
Config shortIdle(bool keepAlive) {
  auto c = testConfig();
  c.maxIdleTimeout = std::chrono::seconds(2);
  if (keepAlive) c.keepAlivePeriod = std::chrono::milliseconds(250);
  return c;
}

Task<void> sleepFor(base::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Idle, KeepAliveOutlivesTheIdleTimeout) {
  Loop loop;
  auto err = loop.run([&]() -> Task<Error> {
    // Only the client sends keep-alives. After 5 s, more than twice the 2 s idle time-out, the
    // server must still be up and the client still able to open a stream.
    auto pr = co_await connectPair(co_await asio::this_coro::executor, shortIdle(false), shortIdle(true));
    if (!pr) co_return pr.error();
    auto p = *pr;
    co_await sleepFor(std::chrono::seconds(5));
    auto info = p.server->closeInfo();
    auto st = co_await p.client->openStream();
    p.close();
    // A closeInfo present means the server side has ended.
    if (info) co_return Error::Format("connection ended: idle={}", info->idleTimeout);
    co_return st ? Error{} : st.error();
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

TEST(Idle, VanishedPeerTimesOut) {
  Loop loop;
  auto err = loop.run([&]() -> Task<Error> {
    auto ex = co_await asio::this_coro::executor;
    auto lossy = std::make_shared<LossyConn>(udp(ex));
    std::shared_ptr<net::PacketConn> spc = udp(ex);
    auto pr = co_await connectPairOver(ex, spc, lossy, shortIdle(true), shortIdle(true));
    if (!pr) co_return pr.error();
    auto p = *pr;
    // From here every packet through the client's socket is dropped, so the peer looks vanished
    // even though keep-alives still go out.
    lossy->setLoss(1.0);
    auto a = co_await p.client->acceptStream();  // returns when the connection ends
    auto info = p.client->closeInfo();
    p.close();
    if (a) co_return Error::New("accepted a stream from a vanished peer");
    // The end must come from the idle time-out, not from another error, and must carry the idle
    // message as the error text.
    if (!info || !info->idleTimeout) co_return Error::New("not ended by the idle time-out");
    if (a.error().text() != "timeout: no recent network activity") co_return a.error();
    co_return Error{};
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

}  // namespace
}  // namespace quic::test
