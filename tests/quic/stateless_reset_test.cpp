// What a listener answers to packets for connections it does not know: a
// client of a connection the server has forgotten (a restart) is told at
// once, but never with more bytes than it sent, and strangers' handshake
// packets get nothing.
#include <gtest/gtest.h>

#include <ngtcp2/ngtcp2_crypto.h>

#include "fixture.h"

namespace quic::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t cidLen = 8;
constexpr std::size_t kTokenLen = NGTCP2_STATELESS_RESET_TOKENLEN;

// A short header packet for the connection id made of `id` bytes.
Bytes shortHeader(std::size_t len, std::uint8_t id) {
  Bytes p(len);
  for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
  p[0] = 0x40 | (p[0] & 0x3f);
  for (std::size_t i = 1; i <= cidLen && i < len; ++i) p[i] = id;
  return p;
}

// A Handshake packet of version 1 for unknown connection ids.
Bytes handshakePacket(std::size_t len) {
  Bytes p(len, 0x11);
  std::size_t i = 0;
  p[i++] = 0xe0;
  for (std::uint8_t b : {0, 0, 0, 1}) p[i++] = b;
  p[i++] = cidLen;
  i += cidLen;
  p[i++] = cidLen;
  return p;
}

Bytes tokenFor(const Bytes& key, std::uint8_t id) {
  ngtcp2_cid cid;
  Bytes raw(cidLen, id);
  ngtcp2_cid_init(&cid, raw.data(), raw.size());
  Bytes token(kTokenLen);
  EXPECT_EQ(ngtcp2_crypto_generate_stateless_reset_token(token.data(), key.data(), key.size(), &cid), 0);
  return token;
}

TEST(StatelessReset, AnswersAPeersShortHeaderPacketsWithASmallerResetOnly) {
  Loop loop;
  const Bytes key(32, 0x33);
  Config cfg = testConfig();
  cfg.statelessResetKey = key;
  std::shared_ptr<net::PacketConn> serverPc = udp(loop.ex());
  auto listener = listen(loop.ex(), serverPc, serverTLS(), cfg);
  ASSERT_TRUE(listener) << listener.error().text();
  auto peer = udp(loop.ex());
  const net::Endpoint to = serverPc->localAddr();

  struct Case {
    const char* name;
    Bytes pkt;
    std::uint8_t id;
    std::size_t want;  // the reset's length; 0: no answer
  };
  const Case cases[] = {
      {"the shortest packet a peer sends", shortHeader(29, 1), 1, 28},
      {"shorter than any packet of a peer", shortHeader(28, 2), 2, 0},
      {"a reset-sized packet", shortHeader(21, 3), 3, 0},
      {"43 bytes", shortHeader(43, 4), 4, 42},
      {"44 bytes", shortHeader(44, 5), 5, 43},
      {"a full packet", shortHeader(1252, 6), 6, 43},
      {"a handshake packet", handshakePacket(1200), 0, 0},
  };
  // Every case is followed by a probe that is always answered: replies come
  // in order, so a case without an answer shows as the probe's answer first.
  constexpr std::uint8_t probeID = 0xee;
  const Bytes probe = shortHeader(100, probeID);

  auto readReset = [&]() -> base::Task<Result<Bytes>> {
    peer->setReadDeadline(base::Clock::now() + std::chrono::seconds(10));
    Bytes buf(2048);
    auto r = co_await peer->readFrom(buf);
    if (r.err.failed()) co_return r.err;
    buf.resize(r.n);
    co_return buf;
  };
  auto check = [&](const Bytes& reset, std::size_t len, std::uint8_t id) -> std::string {
    if (reset.size() != len) return "length " + std::to_string(reset.size()) + ", want " + std::to_string(len);
    if ((reset[0] & 0xc0) != 0x40) return "not a short header";
    if (!std::equal(reset.end() - kTokenLen, reset.end(), tokenFor(key, id).begin())) return "wrong token";
    return "";
  };

  for (const auto& c : cases) {
    auto got = loop.run([&]() -> base::Task<std::string> {
      co_await peer->writeTo(c.pkt, to);
      co_await peer->writeTo(probe, to);
      auto first = co_await readReset();
      if (!first) co_return first.error().text();
      if (c.want == 0) co_return "probe: " + check(*first, 43, probeID);
      if (auto e = check(*first, c.want, c.id); !e.empty()) co_return e;
      auto second = co_await readReset();
      if (!second) co_return second.error().text();
      co_return "probe: " + check(*second, 43, probeID);
    }());
    EXPECT_EQ(got, "probe: ") << c.name;
  }
  (*listener)->close();
  serverPc->close();
  peer->close();
}

}  // namespace
}  // namespace quic::test
