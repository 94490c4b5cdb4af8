#include "conns/wechat/obfs_wechat_udp_conn.h"

#include "loopback.h"

namespace conns_test {
namespace {

// Bytes 2 to 5 of a datagram, most significant first.
std::uint32_t sequenceOf(const Bytes& d) {
  return std::uint32_t{d[2]} << 24 | std::uint32_t{d[3]} << 16 | std::uint32_t{d[4]} << 8 | d[5];
}

using WeChat = Loopback;

TEST_F(WeChat, DatagramIsHeaderThenObfuscatorOutput) {
  const Bytes header = {0xa1, 0x08, 0x00, 0x00, 0x01, 0x02, 0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
  const Bytes packet = counting(1200, 5);
  struct Case {
    const char* name;
    std::shared_ptr<obfs::Obfuscator> obfs;
    // The expected datagram size is 13 header bytes plus 1200 copied bytes, or 13 plus 1216 bytes
    // from XPlus, which adds 16 bytes to this packet.
    std::size_t wireSize;
  } cases[] = {
      {"copying", std::make_shared<obfs::DummyObfuscator>(), 1213},
      {"xplus", std::make_shared<obfs::XPlusObfuscator>("k"), 1229},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<wechat::ObfsWeChatUDPConn>(socket = open(), c.obfs, 258);
    auto w = run(conn->writeTo(packet, peer->localAddr()));
    ASSERT_FALSE(w.err.failed()) << w.err.text();
    EXPECT_EQ(w.n, 1200u);
    Bytes raw = recvRaw();
    ASSERT_EQ(raw.size(), c.wireSize);
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 13), header);
    Bytes back(1200);
    ASSERT_EQ(c.obfs->deobfuscate(std::span(raw).subspan(13), back), 1200u);
    EXPECT_EQ(back, packet);
    if (c.wireSize == 1213) {
      EXPECT_EQ(Bytes(raw.begin() + 13, raw.end()), packet);
    }
  }
}

TEST_F(WeChat, SequenceRisesByOneAndWraps) {
  auto conn =
      std::make_shared<wechat::ObfsWeChatUDPConn>(socket, std::make_shared<obfs::DummyObfuscator>(), 4294967294u);
  // 4294967294 is two below the wrap, so the third write shows 0 and the fourth shows 1.
  for (std::uint32_t want : {4294967294u, 4294967295u, 0u, 1u}) {
    ASSERT_FALSE(run(conn->writeTo(counting(20), peer->localAddr())).err.failed());
    EXPECT_EQ(sequenceOf(recvRaw()), want);
  }
}

TEST_F(WeChat, SequenceAdvancesEvenWhenTheSendFails) {
  auto conn = std::make_shared<wechat::ObfsWeChatUDPConn>(socket, std::make_shared<obfs::DummyObfuscator>(), 7);
  // An IPv6 destination cannot be reached from an IPv4 socket.
  auto bad = run(conn->writeTo(counting(20), net::Endpoint(asio::ip::make_address("::1"), 9)));
  ASSERT_TRUE(bad.err.failed());
  EXPECT_EQ(bad.n, 0u);
  ASSERT_FALSE(run(conn->writeTo(counting(20), peer->localAddr())).err.failed());
  // The failed write used 7, so the next successful one carries 8.
  EXPECT_EQ(sequenceOf(recvRaw()), 8u);
}

TEST_F(WeChat, SequenceStartsBelow65536) {
  for (int i = 0; i < 20; ++i) {
    // No starting value is given here, and each of the 20 new connections must still start below
    // 65536.
    auto conn = std::make_shared<wechat::ObfsWeChatUDPConn>(socket, std::make_shared<obfs::DummyObfuscator>());
    ASSERT_FALSE(run(conn->writeTo(counting(20), peer->localAddr())).err.failed());
    EXPECT_LT(sequenceOf(recvRaw()), 65536u);
  }
}

}  // namespace
}  // namespace conns_test
