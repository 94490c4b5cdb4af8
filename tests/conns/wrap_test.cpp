/*
 * Checks that wrapPacketConn picks its wrapper only by the exact protocol name. Without a key, the
 * empty name and udp return the socket itself; with a key they return an ObfsUDPConn. wechat-video
 * gives an ObfsWeChatUDPConn either way. Every other spelling, case or spacing fails with the
 * unsupported-protocol text, and isUDPProtocol is false for exactly those names.
 */
#include "conns/wrap.h"

#include "conns/udp/obfs_udp_conn.h"
#include "conns/wechat/obfs_wechat_udp_conn.h"
#include "loopback.h"

namespace conns_test {
namespace {

using wrap = Loopback;

enum class Want { bare, obfuscated, disguised, unsupported };

TEST_F(wrap, ChoosesTheWrapperByProtocolName) {
  auto key = std::make_shared<obfs::XPlusObfuscator>("k");
  struct Case {
    std::string protocol;
    bool withKey;
    Want want;
  } cases[] = {
      {"", false, Want::bare},
      {"udp", false, Want::bare},
      {"", true, Want::obfuscated},
      {"udp", true, Want::obfuscated},
      {"wechat-video", false, Want::disguised},
      {"wechat-video", true, Want::disguised},
      {"UDP", true, Want::unsupported},
      {"udp ", false, Want::unsupported},
      {"wechat", false, Want::unsupported},
      {"Wechat-Video", true, Want::unsupported},
      {"faketcp", true, Want::unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.protocol << "\" key " << c.withKey);
    auto r = conns::wrapPacketConn(c.protocol, socket, c.withKey ? key : nullptr);
    EXPECT_EQ(conns::isUDPProtocol(c.protocol), c.want != Want::unsupported);
    if (c.want == Want::unsupported) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "unsupported protocol: " + c.protocol);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    auto* conn = r->get();
    switch (c.want) {
      case Want::bare:
        // No wrapper at all: the returned pointer is the very socket passed in.
        EXPECT_EQ(conn, socket.get());
        break;
      case Want::obfuscated:
        EXPECT_NE(dynamic_cast<udp::ObfsUDPConn*>(conn), nullptr);
        break;
      // Reached only for Want::disguised, since unsupported cases continue above.
      default:
        EXPECT_NE(dynamic_cast<wechat::ObfsWeChatUDPConn*>(conn), nullptr);
    }
  }
}

TEST_F(wrap, VideoCallWithoutKeyCopiesBehindTheHeader) {
  auto r = conns::wrapPacketConn("wechat-video", socket, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  Bytes packet = counting(1200, 1);
  ASSERT_FALSE(run((*r)->writeTo(packet, peer->localAddr())).err.failed());
  Bytes raw = recvRaw();
  // 13 header bytes plus the 1200-byte packet, which follows the header without change.
  ASSERT_EQ(raw.size(), 1213u);
  EXPECT_EQ(raw[0], 0xa1);
  EXPECT_EQ(Bytes(raw.begin() + 13, raw.end()), packet);
}

}  // namespace
}  // namespace conns_test
