// Which idle kernel connection makes room when a cap is reached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conns/faketcp/silent_conns.h"

namespace conns_test {
namespace {

using faketcp::SilentConns;

// "+key@addr": admit, and the key displaced ("" for none); "-key": leave;
// "?": the key victim() names.
struct SilentStep {
  std::string op;
  std::string expect;
};

// overall caps the total count and perAddr the count for any one address.
struct SilentCase {
  const char* name;
  std::size_t overall, perAddr;
  std::vector<SilentStep> steps;
};

const SilentCase kSilentCases[] = {
    {"an address at its cap gives up its own oldest, however old the others are",
     10,
     2,
     {{"+x1@10.0.0.9", ""}, {"+a1@10.0.0.1", ""}, {"+a2@10.0.0.1", ""}, {"+a3@10.0.0.1", "a1"}}},
    {"at the overall cap the busiest address gives up its oldest, not a lone older one",
     5,
     5,
     {{"+lone@10.0.0.9", ""},
      {"+a1@10.0.0.1", ""},
      {"+a2@10.0.0.1", ""},
      {"+a3@10.0.0.1", ""},
      {"+b1@10.0.0.2", ""},
      {"+c1@10.0.0.3", "a1"},
      {"+c2@10.0.0.3", "a2"}}},
    {"among the busiest, the address whose oldest has waited longest",
     3,
     3,
     {{"+b1@10.0.0.2", ""}, {"+a1@10.0.0.1", ""}, {"+c1@10.0.0.3", ""}, {"+d1@10.0.0.4", "b1"}, {"?", "a1"}}},
    {"a connection that has left is never chosen, and its place is free",
     2,
     2,
     {{"+a1@10.0.0.1", ""}, {"+a2@10.0.0.1", ""}, {"-a1", ""}, {"+b1@10.0.0.2", ""}, {"?", "a2"}}},
    {"a key counted again starts over as the newest, counted once",
     2,
     2,
     {{"+a1@10.0.0.1", ""}, {"+a2@10.0.0.1", ""}, {"+a1@10.0.0.1", ""}, {"+b1@10.0.0.2", "a2"}}},
    {"nothing to choose from when nothing is counted", 2, 2, {{"?", ""}, {"+a1@10.0.0.1", ""}, {"-a1", ""}, {"?", ""}}},
};

TEST(SilentConns, RoomIsMadeByTheBusiestAddress) {
  for (const auto& c : kSilentCases) {
    SCOPED_TRACE(c.name);
    SilentConns s(c.overall, c.perAddr);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.op);
      std::string got;
      if (step.op[0] == '+') {
        const auto at = step.op.find('@');
        // The key lies between the '+' and the '@', so its length is at - 1.
        const auto key = step.op.substr(1, at - 1);
        // value_or("") turns "nothing displaced" into the empty string that the step's expectation
        // uses.
        got = s.admit(key, boost::asio::ip::make_address(step.op.substr(at + 1))).value_or("");
      } else if (step.op[0] == '-') {
        // leave returns nothing, so got stays empty and such steps must expect "".
        s.leave(step.op.substr(1));
      } else {
        got = s.victim().value_or("");
      }
      EXPECT_EQ(got, step.expect);
      // The count is checked after every step, so no admit may leave more than the overall cap.
      EXPECT_LE(s.size(), c.overall);
    }
  }
}

}  // namespace
}  // namespace conns_test
