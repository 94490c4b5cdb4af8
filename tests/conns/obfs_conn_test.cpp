#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "conns/udp/obfs_udp_conn.h"
#include "conns/wechat/obfs_wechat_udp_conn.h"
#include "loopback.h"
#include "net/errors.h"

namespace conns_test {
namespace {

const std::string key = "shared key";
// Reads accept an all-zero 13-byte header, which shows the header's contents are not checked on
// the way in.
const Bytes zeroHeader(13, 0);
const Bytes wechatHeader = {0xa1, 0x08, 0, 0, 1, 2, 0, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

Bytes xplus(const Bytes& payload) {
  obfs::XPlusObfuscator o(key);
  // The 16 extra bytes hold the salt.
  Bytes out(payload.size() + 16);
  out.resize(o.obfuscate(payload, out));
  return out;
}

enum class Kind { udpXPlus, wechatCopy, wechatXPlus };

std::shared_ptr<net::PacketConn> wrapAs(Kind k, std::shared_ptr<net::PacketConn> s) {
  switch (k) {
    case Kind::udpXPlus:
      return std::make_shared<udp::ObfsUDPConn>(s, std::make_shared<obfs::XPlusObfuscator>(key));
    case Kind::wechatCopy:
      return std::make_shared<wechat::ObfsWeChatUDPConn>(s, std::make_shared<obfs::DummyObfuscator>());
    case Kind::wechatXPlus:
      return std::make_shared<wechat::ObfsWeChatUDPConn>(s, std::make_shared<obfs::XPlusObfuscator>(key));
  }
  // Not reached for the three kinds above.
  return nullptr;
}

using ObfsConn = Loopback;

// In the last case, 13 header bytes, a 16-byte salt and 1200 payload bytes make 1229 on the wire.
TEST_F(ObfsConn, ReadsSkipUndecodableDatagramsAndKeepEmptyOnes) {
  const Bytes p50 = counting(50, 3), p200 = counting(200, 9), one = {0x42};
  struct Case {
    const char* name;
    Kind kind;
    std::size_t bufSize;
    std::vector<Bytes> sent;
    std::vector<Bytes> reads;
  } cases[] = {
      {"salt only is skipped", Kind::udpXPlus, 1500, {Bytes(16, 7), xplus(p50)}, {p50}},
      {"shorter than a salt is skipped", Kind::udpXPlus, 1500, {Bytes(3, 7), xplus(p50)}, {p50}},
      {"17 bytes give one", Kind::udpXPlus, 1500, {xplus(one)}, {one}},
      {"empty datagram is an empty read", Kind::udpXPlus, 1500, {Bytes{}, xplus(p50)}, {Bytes{}, p50}},
      {"too big for the buffer is skipped", Kind::udpXPlus, 100, {xplus(p200), xplus(p50)}, {p50}},
      {"header only is an empty read", Kind::wechatCopy, 1500, {wechatHeader, cat(wechatHeader, p50)}, {Bytes{}, p50}},
      {"shorter than a header is an empty read", Kind::wechatCopy, 1500, {Bytes(5, 1)}, {Bytes{}}},
      {"14 bytes without a key give one", Kind::wechatCopy, 1500, {cat(wechatHeader, one)}, {one}},
      {"header is not examined", Kind::wechatCopy, 1500, {cat(zeroHeader, p50)}, {p50}},
      {"copy too big for the buffer is skipped",
       Kind::wechatCopy,
       100,
       {cat(wechatHeader, p200), cat(wechatHeader, p50)},
       {p50}},
      {"14 bytes with a key are skipped",
       Kind::wechatXPlus,
       1500,
       {cat(wechatHeader, one), cat(zeroHeader, xplus(p50))},
       {p50}},
      {"header only with a key is an empty read", Kind::wechatXPlus, 1500, {wechatHeader}, {Bytes{}}},
      {"1229 bytes give 1200", Kind::wechatXPlus, 1500, {cat(wechatHeader, xplus(counting(1200)))}, {counting(1200)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh socket, so datagrams left over from an earlier case cannot reach it;
    // assigning the fixture member also makes sendRaw target it.
    auto conn = wrapAs(c.kind, socket = open());
    for (const auto& d : c.sent) sendRaw(d);
    for (const auto& want : c.reads) {
      // The deadline makes a missing datagram fail the case instead of hanging the run.
      conn->setReadDeadline(base::Clock::now() + 10s);
      Bytes got(c.bufSize);
      auto r = run(conn->readFrom(got));
      ASSERT_FALSE(r.err.failed()) << r.err.text();
      // Skipped datagrams come from the same peer, so the read must report the sender of the
      // datagram it returns.
      EXPECT_EQ(r.from, peer->localAddr());
      got.resize(r.n);
      EXPECT_EQ(got, want);
    }
    conn->close();
  }
}

TEST_F(ObfsConn, UDPWriteSendsSaltedPacket) {
  auto conn = wrapAs(Kind::udpXPlus, socket);
  Bytes payload = counting(1200);
  // The write reports 1200 payload bytes, not the 1216 bytes sent on the wire.
  auto w = run(conn->writeTo(payload, peer->localAddr()));
  ASSERT_FALSE(w.err.failed()) << w.err.text();
  EXPECT_EQ(w.n, 1200u);
  Bytes raw = recvRaw();
  ASSERT_EQ(raw.size(), 1216u);
  Bytes back(1200);
  // A separate instance with the same key decodes it, so no state from the sending wrapper is
  // needed.
  ASSERT_EQ(obfs::XPlusObfuscator(key).deobfuscate(raw, back), 1200u);
  EXPECT_EQ(back, payload);
}

TEST_F(ObfsConn, WrappersTalkToEachOther) {
  for (Kind k : {Kind::udpXPlus, Kind::wechatCopy, Kind::wechatXPlus}) {
    SCOPED_TRACE(static_cast<int>(k));
    // Both ends are wrapped, and peer is replaced as well, so every kind starts on fresh sockets.
    auto a = wrapAs(k, socket = open()), b = wrapAs(k, peer = open());
    // At 1400 bytes the largest wire form is 1429 bytes for the WeChat kind with a key, and the
    // 1500-byte read buffer still holds the payload.
    for (std::size_t n : {1u, 1200u, 1400u}) {
      Bytes payload = counting(n, static_cast<std::uint8_t>(n));
      auto w = run(a->writeTo(payload, b->localAddr()));
      ASSERT_FALSE(w.err.failed()) << w.err.text();
      b->setReadDeadline(base::Clock::now() + 10s);
      Bytes got(1500);
      auto r = run(b->readFrom(got));
      ASSERT_FALSE(r.err.failed()) << r.err.text();
      EXPECT_EQ(r.from, a->localAddr());
      got.resize(r.n);
      EXPECT_EQ(got, payload);
    }
  }
}

TEST_F(ObfsConn, ReadDeadlinePassingWhileSkippingTimesOut) {
  auto conn = wrapAs(Kind::udpXPlus, socket);
  // Undecodable datagrams keep arriving before and after the deadline.
  for (int i = 0; i < 3; ++i) sendRaw(Bytes(16, 1));
  bool stop = false;
  // A datagram of salt alone arrives every 10 ms, up to 100 times, so the read keeps skipping
  // until its deadline.
  auto flood = asio::co_spawn(
      ctx,
      [&]() -> base::Task<void> {
        asio::steady_timer t(ctx);
        for (int i = 0; i < 100 && !stop; ++i) {
          co_await peer->writeTo(Bytes(16, 2), socket->localAddr());
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      asio::use_future);
  conn->setReadDeadline(base::Clock::now() + 200ms);
  Bytes got(1500);
  auto r = run(conn->readFrom(got));
  // The deadline must end the read even though datagrams keep arriving, and no bytes may be
  // reported.
  EXPECT_TRUE(base::isTimeout(r.err)) << r.err.text();
  EXPECT_EQ(r.n, 0u);
  // stop ends the flood's loop, and finish runs the context until the coroutine returns.
  stop = true;
  finish(flood);
}

TEST_F(ObfsConn, ForwardsToTheSocket) {
  auto conn = wrapAs(Kind::wechatXPlus, socket);
  EXPECT_EQ(conn->localAddr(), socket->localAddr());
  EXPECT_EQ(conn->nativeHandle(), socket->nativeHandle());
  EXPECT_FALSE(conn->setReadBuffer(1 << 16).failed());
  EXPECT_FALSE(conn->setWriteBuffer(1 << 16).failed());

  // After close, reads and writes both fail with errClosed, and the write reports zero bytes.
  EXPECT_FALSE(conn->close().failed());
  Bytes buf(100);
  auto r = run(conn->readFrom(buf));
  EXPECT_TRUE(r.err.is(net::errClosed())) << r.err.text();
  auto w = run(conn->writeTo(counting(10), peer->localAddr()));
  EXPECT_TRUE(w.err.is(net::errClosed())) << w.err.text();
  EXPECT_EQ(w.n, 0u);
}

TEST_F(ObfsConn, OversizedPacketIsRefusedNotCut) {
  auto conn = wrapAs(Kind::wechatCopy, socket);
  // 65523 bytes plus the 13-byte header comes to 65536, one more than 65535, so the write must
  // fail with message_size rather than sending a shortened packet.
  auto w = run(conn->writeTo(Bytes(65535 - 12), peer->localAddr()));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.code(), std::errc::message_size) << w.err.text();
}

// Writers on many threads share one wrapper: every datagram must leave whole,
// with its own sequence number.
TEST(ObfsConnConcurrency, ConcurrentWritersNeverShareTheBuffer) {
  asio::thread_pool pool(4);
  auto local = net::Endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto s = net::listenUDP(pool.get_executor(), local), p = net::listenUDP(pool.get_executor(), local);
  ASSERT_TRUE(s && p);
  auto peer = *p;
  constexpr std::uint32_t start = 1000;
  // The last argument sets the first sequence number, which the checks below expect to be 1000.
  auto conn = std::make_shared<wechat::ObfsWeChatUDPConn>(*s, std::make_shared<obfs::XPlusObfuscator>(key), start);

  constexpr int writers = 8, each = 20;
  auto received = asio::co_spawn(
      pool,
      [&]() -> base::Task<std::vector<Bytes>> {
        std::vector<Bytes> got;
        peer->setReadDeadline(base::Clock::now() + 20s);
        Bytes buf(2000);
        // Reading stops at 160 datagrams or on the first error, such as the 20-second deadline.
        while (got.size() < writers * each) {
          auto r = co_await peer->readFrom(buf);
          if (r.err.failed()) break;
          got.emplace_back(buf.begin(), buf.begin() + r.n);
        }
        co_return got;
      },
      asio::use_future);
  std::vector<std::future<int>> sent;
  for (int w = 0; w < writers; ++w) {
    sent.push_back(asio::co_spawn(
        pool,
        [&, w]() -> base::Task<int> {
          int ok = 0;
          for (int i = 0; i < each; ++i) {
            // The length and the repeated byte both encode writer and index, and ids 0 to 159 fit
            // in a byte.
            Bytes payload(100 + w * 10 + i, static_cast<std::uint8_t>(w * each + i));
            auto r = co_await conn->writeTo(payload, peer->localAddr());
            if (r.err.ok() && r.n == payload.size()) ++ok;
          }
          co_return ok;
        },
        asio::use_future));
  }
  for (auto& f : sent) EXPECT_EQ(await(f), each);
  auto got = await(received);
  ASSERT_EQ(got.size(), std::size_t{writers * each});

  std::set<std::uint32_t> numbers;
  std::set<int> payloads;
  obfs::XPlusObfuscator o(key);
  for (const auto& d : got) {
    ASSERT_GT(d.size(), 13u + 16u);
    // Bytes 2 to 5 of the header are read as a big-endian 32-bit sequence number.
    numbers.insert(std::uint32_t{d[2]} << 24 | std::uint32_t{d[3]} << 16 | std::uint32_t{d[4]} << 8 | d[5]);
    Bytes back(2000);
    // The 13 header bytes are skipped, and only the salted packet is decoded.
    back.resize(o.deobfuscate(std::span(d).subspan(13), back));
    // Each payload is one repeated byte whose value and length name its writer.
    int id = back[0], w = id / each, i = id % each;
    EXPECT_EQ(back, Bytes(100 + w * 10 + i, static_cast<std::uint8_t>(id)));
    payloads.insert(id);
  }
  EXPECT_EQ(payloads.size(), std::size_t{writers * each});
  // With 160 distinct numbers starting at 1000 and ending at 1159, each number in that range was
  // used exactly once.
  EXPECT_EQ(numbers.size(), std::size_t{writers * each});
  EXPECT_EQ(*numbers.begin(), start);
  EXPECT_EQ(*numbers.rbegin(), start + writers * each - 1);
  conn->close();
  peer->close();
  // join waits for the pool's threads after both sockets are closed.
  pool.join();
}

}  // namespace
}  // namespace conns_test
