/*
 * Tests the fake-TCP segment helpers against fixed expected bytes and deliberate damage.
 * buildSegment writes a TCP header and payload into a caller's buffer, with a checksum over the
 * pseudo-header of the given addresses. segmentChecksum re-sums a finished segment, and
 * checkChecksum sorts a received one into right, left to offload, or wrong. parseSegment reads the
 * header back and finds the payload past any options, and ipv4HeaderLen checks an IPv4 header's
 * length field.
 */
#include "conns/faketcp/segment.h"

#include <gtest/gtest.h>

#include <string>

namespace faketcp {
namespace {

using boost::asio::ip::make_address;

// Reads two hex digits per byte; a trailing odd digit is dropped because the loop needs i + 1 <
// size.
std::vector<std::uint8_t> fromHex(std::string_view h) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return b;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Segments worked out independently of this code, header and checksum
// included: one over IPv4, one over IPv6 with an odd payload length.
TEST(FakeTCPSegment, BuildsKnownSegments) {
  struct Case {
    const char* src;
    const char* dst;
    Header h;
    std::string payload;
    std::string want;
  } cases[] = {
      {"10.0.0.1",
       "10.0.0.2",
       {40000, 443, 0x01020304, 0xa0b0c0d0, psh | ack, 0x8123},
       "hello",
       "9c4001bb01020304a0b0c0d050188123d34c000068656c6c6f"},
      {"2001:db8::1",
       "2001:db8::2",
       {40000, 443, 0xfffffff0, 7, psh | ack, 0xffff},
       "odd",
       "9c4001bbfffffff0000000075018ffffe2fc00006f6464"},
      // A mapped destination takes the IPv4 pseudo-header.
      {"10.0.0.1",
       "::ffff:10.0.0.2",
       {40000, 443, 0x01020304, 0xa0b0c0d0, psh | ack, 0x8123},
       "hello",
       "9c4001bb01020304a0b0c0d050188123d34c000068656c6c6f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    // Starting with three stray bytes proves buildSegment replaces the buffer's contents rather
    // than appending to them.
    std::vector<std::uint8_t> out{1, 2, 3};  // a reused buffer starts over
    buildSegment(out, c.h, bytes(c.payload), make_address(c.src), make_address(c.dst));
    EXPECT_EQ(out, fromHex(c.want));
    // A correct segment summed with its own checksum field included gives zero in ones' complement
    // arithmetic.
    EXPECT_EQ(segmentChecksum(out, make_address(c.src), make_address(c.dst)), 0);
  }
}

// Each byte's low bit is flipped in turn, so every one-bit change anywhere must break the sum; a
// different destination changes the pseudo-header and must break it too.
TEST(FakeTCPSegment, ChecksumCatchesAnyChangedByteAndTheWrongPeer) {
  std::vector<std::uint8_t> seg;
  auto src = make_address("192.0.2.1"), dst = make_address("192.0.2.2");
  buildSegment(seg, {1, 2, 3, 4, psh | ack, 0x8000}, bytes("payload"), src, dst);
  for (std::size_t i = 0; i < seg.size(); ++i) {
    auto bad = seg;
    bad[i] ^= 0x01;
    EXPECT_NE(segmentChecksum(bad, src, dst), 0) << "byte " << i;
  }
  EXPECT_NE(segmentChecksum(seg, src, make_address("192.0.2.3")), 0);
}

// The kernel hands its own segments between namespaces with only the
// pseudo-header's sum in the field: 0x14cf for a 40-byte segment from
// 10.79.0.1 to 10.79.0.2, as seen on such a link.
TEST(FakeTCPSegment, TellsRightOffloadedAndWrongChecksumsApart) {
  const auto src = make_address("10.79.0.1"), dst = make_address("10.79.0.2");
  std::vector<std::uint8_t> built;
  // A 20-byte header plus 20 payload bytes makes the 40-byte segment the offload value above
  // belongs to.
  buildSegment(built, {41038, 5555, 1895320813, 0, syn, 64240}, std::vector<std::uint8_t>(20, 1), src, dst);
  auto offloaded = built;
  // Bytes 16 and 17 are the TCP checksum field, overwritten here with the pseudo-header-only sum.
  offloaded[16] = 0x14;
  offloaded[17] = 0xcf;
  auto spoiled = built;
  // Byte 30 lies in the payload, which starts at byte 20.
  spoiled[30] ^= 0x01;
  const struct {
    const char* name;
    std::vector<std::uint8_t> seg;
    const char* from;
    Checksum want;
  } cases[] = {
      {"built here", built, "10.79.0.1", Checksum::right},
      {"left to offload", offloaded, "10.79.0.1", Checksum::leftToOffload},
      {"a changed byte", spoiled, "10.79.0.1", Checksum::wrong},
      {"another sender", built, "10.79.0.3", Checksum::wrong},
      {"left to offload by another sender", offloaded, "10.79.0.3", Checksum::wrong},
      {"too short", std::vector<std::uint8_t>(built.begin(), built.begin() + 19), "10.79.0.1", Checksum::wrong},
  };
  for (const auto& c : cases) EXPECT_EQ(checkChecksum(c.seg, make_address(c.from), dst), c.want) << c.name;
}

TEST(FakeTCPSegment, ParsesWhatItBuildsAndSkipsOptions) {
  std::vector<std::uint8_t> seg;
  Header h{5000, 6000, 0xdeadbeef, 42, syn | ack, 0x9999};
  buildSegment(seg, h, bytes("data"), make_address("::1"), make_address("::1"));
  auto s = parseSegment(seg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->header.srcPort, 5000);
  EXPECT_EQ(s->header.dstPort, 6000);
  EXPECT_EQ(s->header.seq, 0xdeadbeef);
  EXPECT_EQ(s->header.ack, 42u);
  EXPECT_EQ(s->header.flags, syn | ack);
  EXPECT_EQ(s->header.window, 0x9999);
  EXPECT_EQ(std::string(s->payload.begin(), s->payload.end()), "data");

  // A SYN with 4 bytes of options: the payload starts after them.
  auto opt = seg;
  // The high nibble of byte 12 is the data offset in 32-bit words: 6 gives a 24-byte header, so
  // the 4 payload bytes "data" are read as options and nothing is left as payload.
  opt[12] = 6 << 4;
  s = parseSegment(opt);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->payload.empty());

  struct Bad {
    const char* why;
    std::vector<std::uint8_t> b;
  } bad[] = {
      {"short", std::vector<std::uint8_t>(seg.begin(), seg.begin() + 19)},
      {"offset below 5",
       [&] {
         auto b = seg;
         // An offset of 4 words is 16 bytes, below the 20-byte minimum header.
         b[12] = 4 << 4;
         return b;
       }()},
      {"offset past the end",
       [&] {
         auto b = seg;
         // An offset of 15 words is 60 bytes, past the end of this 24-byte segment.
         b[12] = 15 << 4;
         return b;
       }()},
  };
  for (const auto& c : bad) EXPECT_FALSE(parseSegment(c.b)) << c.why;
}

TEST(FakeTCPSegment, FindsTheIPv4HeaderOnlyWhenValid) {
  std::vector<std::uint8_t> pkt(40, 0);
  // The low nibble counts 32-bit words: 6 × 4 = 24; 0x44 gives 16, below 20, and 0x4f gives 60,
  // beyond the 40-byte packet.
  pkt[0] = 0x46;  // version 4, 24 bytes with options
  EXPECT_EQ(ipv4HeaderLen(pkt), 24u);
  pkt[0] = 0x44;  // header length below the minimum
  EXPECT_EQ(ipv4HeaderLen(pkt), 0u);
  pkt[0] = 0x60;  // IPv6
  EXPECT_EQ(ipv4HeaderLen(pkt), 0u);
  pkt[0] = 0x4f;  // 60 bytes, longer than the packet
  EXPECT_EQ(ipv4HeaderLen(pkt), 0u);
}

}  // namespace
}  // namespace faketcp
