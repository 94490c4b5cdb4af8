#include <gtest/gtest.h>

#include "core/server.h"

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(AuthLabel, IsTheKeyedHMACShortenedTo16HexDigits) {
  struct Case {
    std::string key, auth, want;
  };
  const Case cases[] = {
      // RFC 4231, test case 2.
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e"},
      // The same password under another server's key says nothing about it.
      {"Jefe2", "what do ya want for nothing?", "c97718c3edbb4652"},
      {"Jefe", "", "923598ca6d64af2a"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::authLabel(bytes(c.key), c.auth), c.want) << c.key << " " << c.auth;
}

}  // namespace
