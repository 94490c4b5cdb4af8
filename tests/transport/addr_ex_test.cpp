/*
 * Checks that AddrEx::String always prints an IP address and port: IPv6 goes in brackets with any
 * zone after %, a missing address leaves only ":port", and a host name is ignored when an address
 * is present.
 */
#include "transport/addr_ex.h"

#include <gtest/gtest.h>

namespace transport {
namespace {

using boost::asio::ip::make_address;

TEST(AddrEx, StringIsAlwaysAnAddressAndPort) {
  struct Case {
    AddrEx addr;
    std::string want;
  };
  const Case cases[] = {
      {{"", net::IPAddr{make_address("192.0.2.1"), ""}, 443}, "192.0.2.1:443"},
      {{"", net::IPAddr{make_address("2001:db8::1"), ""}, 53}, "[2001:db8::1]:53"},
      {{"", net::IPAddr{make_address("fe80::1"), "eth0"}, 53}, "[fe80::1%eth0]:53"},
      {{"", std::nullopt, 80}, ":80"},
      {{"example.org", net::IPAddr{make_address("192.0.2.1"), ""}, 443}, "192.0.2.1:443"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.addr.String(), c.want);
}

}  // namespace
}  // namespace transport
