#include "net/addr.h"

#include <gtest/gtest.h>

namespace net {
namespace {

// The access-control cache and the log masker have their own tables; these are
// the cases neither of them reaches.
TEST(CanonicalIPText, CasesTheCallersDoNotReach) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"fe80::1%7", "fe80::1"},            // the zone never reaches the text
      {"1:2:3:4:5:6::", "1:2:3:4:5:6::"},  // a run of two at the very end
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},   // the later run wins when longer
      {"::ffff:0:0", "0.0.0.0"},           // mapped zero is still IPv4
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalIPText(boost::asio::ip::make_address(c.in)), c.want) << c.in;
}

// A dual-stack listener sees IPv4 peers as IPv4-mapped IPv6; the text that
// logs, the authentication service and the authentication program receive
// must be the plain IPv4 form.
TEST(AddressText, IPv4MappedPeersAreWrittenAsIPv4) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    const char* want;
  } cases[] = {
      {"::ffff:127.0.0.1", 33233, "127.0.0.1:33233"},
      {"127.0.0.1", 33233, "127.0.0.1:33233"},
      {"::ffff:0:0", 1, "0.0.0.0:1"},
      {"::1", 443, "[::1]:443"},
      {"2001:db8::ffff:1.2.3.4", 80, "[2001:db8::ffff:102:304]:80"},
  };
  for (const auto& c : cases) {
    auto ip = boost::asio::ip::make_address(c.ip);
    EXPECT_EQ(toString(Endpoint(ip, c.port)), c.want) << c.ip;
  }
  EXPECT_EQ((IPAddr{boost::asio::ip::make_address("::ffff:10.0.0.1"), ""}.toString()), "10.0.0.1");
}

}  // namespace
}  // namespace net
