#include "core/frag.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using core::Bytes;
using core::UDPMessage;

Bytes payload(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

UDPMessage message(std::size_t n, std::uint16_t id = 0x1234) { return {5, "1.2.3.4", 53, id, 0, 1, payload(n)}; }

TEST(Fragmentation, Split) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::ptrdiff_t max;
    std::vector<std::size_t> sizes;  // empty: nothing to send
  };
  // Header of the messages above: 14 + 7 = 21 bytes.
  const Case cases[] = {
      {"fits whole", 100, 1200, {100}},
      {"three fragments", 3000, 1200, {1179, 1179, 642}},
      {"exactly two", 2 * 1179, 1200, {1179, 1179}},
      {"header alone fills the datagram", 10, 21, {}},
      {"no room for the header", 10, 5, {}},
      {"255 fragments is the limit", 255, 22, std::vector<std::size_t>(255, 1)},
      {"256 fragments are too many", 256, 22, {}},
  };
  for (const auto& c : cases) {
    auto msg = message(c.payload);
    auto frags = core::fragUDPMessage(msg, c.max);
    ASSERT_EQ(frags.size(), c.sizes.size()) << c.name;
    Bytes joined;
    for (std::size_t i = 0; i < frags.size(); ++i) {
      EXPECT_EQ(frags[i].Data.size(), c.sizes[i]) << c.name;
      EXPECT_EQ(frags[i].SessionID, 5u);
      EXPECT_EQ(frags[i].Host, "1.2.3.4");
      EXPECT_EQ(frags[i].Port, 53);
      EXPECT_EQ(frags[i].MsgID, 0x1234);
      if (frags.size() > 1) {
        EXPECT_EQ(frags[i].FragID, i) << c.name;
        EXPECT_EQ(frags[i].FragCount, frags.size()) << c.name;
        EXPECT_LE(static_cast<std::ptrdiff_t>(frags[i].Size()), c.max) << c.name;
      } else {
        EXPECT_EQ(frags[i].FragCount, 1) << c.name;
      }
      joined.insert(joined.end(), frags[i].Data.begin(), frags[i].Data.end());
    }
    if (!frags.empty()) {
      EXPECT_EQ(joined, msg.Data) << c.name;
    }
  }
  // An empty payload behind a host too long for the datagram is not sent.
  UDPMessage longHost{1, std::string(100, 'h'), 1, 1, 0, 1, {}};
  EXPECT_TRUE(core::fragUDPMessage(longHost, 50).empty());
}

std::vector<UDPMessage> split(std::size_t n, std::uint16_t id) { return core::fragUDPMessage(message(n, id), 1200); }

TEST(Fragmentation, ReassemblyOrderAndDuplicates) {
  auto frags = split(3000, 7);
  ASSERT_EQ(frags.size(), 3u);
  core::Defragger d;
  EXPECT_FALSE(d.feed(frags[2]));
  EXPECT_FALSE(d.feed(frags[0]));
  EXPECT_FALSE(d.feed(frags[0]));  // duplicate while collecting
  auto whole = d.feed(frags[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Data, payload(3000));
  EXPECT_EQ(whole->FragID, 0);
  EXPECT_EQ(whole->FragCount, 1);
  EXPECT_EQ(whole->MsgID, 7);
  EXPECT_EQ(whole->Host, "1.2.3.4");
  // Completion leaves the state in place: a late copy is a duplicate.
  EXPECT_FALSE(d.feed(frags[2]));
  // Messages sent whole pass through without touching the state.
  auto single = d.feed(message(10, 0));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->Data.size(), 10u);
  EXPECT_FALSE(d.feed(frags[1]));
}

TEST(Fragmentation, OneMessageAtATime) {
  auto a = split(3000, 1);
  auto b = split(3000, 2);
  core::Defragger d;
  EXPECT_FALSE(d.feed(a[0]));
  EXPECT_FALSE(d.feed(b[0]));  // discards what A had
  EXPECT_FALSE(d.feed(a[1]));  // restarts A
  EXPECT_FALSE(d.feed(a[2]));
  EXPECT_FALSE(d.feed(b[1]));
  EXPECT_FALSE(d.feed(b[2]));
  // Only an uninterrupted run completes.
  EXPECT_FALSE(d.feed(a[0]));
  EXPECT_FALSE(d.feed(a[1]));
  EXPECT_TRUE(d.feed(a[2]));
}

TEST(Fragmentation, MalformedFragmentsAreDropped) {
  core::Defragger d;
  // MsgID 0 before any fragmented message: there are no slots yet.
  EXPECT_FALSE(d.feed(UDPMessage{1, "h", 1, 0, 1, 3, {1}}));
  // Index beyond its own count.
  EXPECT_FALSE(d.feed(UDPMessage{1, "h", 1, 9, 3, 3, {1}}));
  // A larger count than the one that started the message: index beyond the slots.
  EXPECT_FALSE(d.feed(UDPMessage{1, "h", 1, 9, 0, 2, {1}}));
  EXPECT_FALSE(d.feed(UDPMessage{1, "h", 1, 9, 4, 5, {1}}));
  auto done = d.feed(UDPMessage{1, "h", 1, 9, 1, 5, {2}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Data, (Bytes{1, 2}));
  // A count of 0 is delivered as it came.
  auto zero = d.feed(UDPMessage{1, "h", 1, 3, 4, 0, {5}});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->FragID, 4);
}

}  // namespace
