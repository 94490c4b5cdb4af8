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

}  // namespace
}  // namespace net
