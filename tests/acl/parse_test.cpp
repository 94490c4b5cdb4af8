#include "acl/parse.h"

#include <gtest/gtest.h>

#include "acl/describe.h"

namespace {

using testing_support::describe;

struct Case {
  const char* line;
  const char* want;  // the entry's description, or the exact error text
};

TEST(parseEntry, Lines) {
  const Case cases[] = {
      {"direct cidr 192.168.0.0/16", "direct|net 192.168.0.0/16 */0"},
      {"DIRECT Domain Example.COM", "direct|domain example.com */0"},
      {"block domain-suffix ads.example", "block|suffix ads.example */0"},
      {"proxy country de tcp/443", "proxy|country DE tcp/443"},
      {"direct country xx", "direct|country XX */0"},
      {"proxy all", "proxy|all */0"},
      {"direct all quic", "direct|all udp/443"},
      {"direct all https", "direct|all */443"},
      {"direct all ssh", "direct|all */22"},
      {"direct all *", "direct|all */0"},
      {"direct all */22", "direct|all */22"},
      {"direct all tcp/0", "direct|all tcp/0"},
      {"direct all tcp/*", "direct|all tcp/0"},
      {"direct all udp/65535", "direct|all udp/65535"},
      {"hijack domain dns.example udp/53 127.0.0.1", "hijack 127.0.0.1|domain dns.example udp/53"},
      {"hijack all 10.0.0.1", "hijack 10.0.0.1|all */0"},
      {"HiJack Domain A.example Target.Example", "hijack Target.Example|domain a.example */0"},
      {"direct ip 1.2.3.4", "direct|net 1.2.3.4/32 */0"},
      {"direct ip ::ffff:1.2.3.4", "direct|net 1.2.3.4/32 */0"},
      {"direct ip 2001:db8::1 udp/53", "direct|net 2001:db8::1/128 udp/53"},
      {"direct cidr 10.1.2.3/8", "direct|net 10.0.0.0/8 */0"},
      {"direct cidr 2001:db8::ffff/32", "direct|net 2001:db8::/32 */0"},
      {"direct cidr ::ffff:10.0.0.0/104", "direct|net 10.0.0.0/8 */0"},
      {"direct cidr ::/0", "direct|net ::/0 */0"},
      {"direct\tall\v quic", "direct|all udp/443"},
      {"direct\u3000all", "direct|all */0"},
      {"direct domain BÜCHER.example", "direct|domain bÜcher.example */0"},
      {"direct domain \u212AK.Test", "direct|domain \u212Ak.test */0"},

      {"direct", "expected at least 2 fields, got 1"},
      {"allow all", "invalid action allow"},
      {"Allow all", "invalid action Allow"},
      {"hijack all", "hijack requires at least 3 fields, got 2"},
      {"direct all # note", "invalid number of arguments for all: 2, expected 0 or 1"},
      {"direct domain a.example udp/53 127.0.0.1", "invalid number of arguments for domain: 3, expected 1 or 2"},
      {"direct IP", "invalid number of arguments for ip: 0, expected 1 or 2"},
      {"hijack cidr 10.0.0.1", "invalid number of arguments for cidr: 0, expected 1 or 2"},
      {"direct domain-suffix a b c", "invalid number of arguments for domain-suffix: 3, expected 1 or 2"},
      {"direct country", "invalid number of arguments for country: 0, expected 1 or 2"},
      {"direct Host a.example", "invalid condition type: Host"},
      {"direct ip fe80::1%eth0", "invalid ip: fe80::1%eth0"},
      {"direct ip 1.2.3", "invalid ip: 1.2.3"},
      {"direct ip [::1]", "invalid ip: [::1]"},
      {"direct ip 10.0.0.0/8", "invalid ip: 10.0.0.0/8"},
      {"direct cidr 10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
      {"direct cidr 10.0.0.1", "invalid CIDR address: 10.0.0.1"},
      {"direct cidr example.com/8", "invalid CIDR address: example.com/8"},
      {"direct all TCP/80", "invalid protocol"},
      {"direct all sctp/80", "invalid protocol"},
      {"direct all HTTPS", "invalid protocol/port syntax"},
      {"direct all 443", "invalid protocol/port syntax"},
      {"direct all tcp/80/1", "invalid protocol/port syntax"},
      {"direct all tcp/70000", "invalid port"},
      {"direct all tcp/-1", "invalid port"},
      {"direct all tcp/+1", "invalid port"},
      {"direct all tcp/", "invalid port"},
      // The protocol/port field is checked before the value.
      {"direct ip bad tcp/x", "invalid port"},
  };
  // Each line gives either its description or its error text, and both are compared with the same
  // want string.
  for (const auto& c : cases) {
    auto e = acl::parseEntry(c.line);
    EXPECT_EQ(e ? describe(*e) : e.error().text(), c.want) << c.line;
  }
}

TEST(parseEntry, NoConditionFields) {
  // With no condition fields at all, the matcher cannot be built.
  auto m = acl::condsToMatcher({});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "no condition specified");
}

// A request as the engine hands it to the conditions: a name in lower case,
// without a final dot.
acl::MatchRequest request(const char* ip, const char* domain, acl::Protocol p, std::uint16_t port) {
  acl::MatchRequest r;
  // A null ip leaves the request without an address, as for a request that carries only a name.
  if (ip) r.ip = boost::asio::ip::make_address(ip);
  r.domain = domain;
  r.protocol = p;
  r.port = port;
  return r;
}

TEST(Matchers, Conditions) {
  using acl::Protocol;
  struct MatchCase {
    const char* rule;
    acl::MatchRequest req;
    bool want;
  } cases[] = {
      {"direct domain-suffix example.com", request(nullptr, "example.com", Protocol::tcp, 80), true},
      {"direct domain-suffix example.com", request(nullptr, "mail.example.com", Protocol::tcp, 80), true},
      {"direct domain-suffix example.com", request(nullptr, "badexample.com", Protocol::tcp, 80), false},
      {"direct domain-suffix example.com", request(nullptr, "example.com.", Protocol::tcp, 80), false},
      {"direct domain example.com", request(nullptr, "mail.example.com", Protocol::tcp, 80), false},
      {"direct domain example.com", request("1.2.3.4", "", Protocol::tcp, 80), false},
      {"direct domain bücher.Example", request(nullptr, "bücher.example", Protocol::tcp, 80), true},
      {"direct domain BÜCHER.Example", request(nullptr, "bücher.example", Protocol::tcp, 80), false},
      {"direct domain \u212Ak.test", request(nullptr, "kk.test", Protocol::tcp, 80), false},
      {"direct cidr 10.0.0.0/8", request("10.1.1.1", "", Protocol::tcp, 80), true},
      {"direct cidr 10.0.0.0/8", request("::ffff:10.1.1.1", "", Protocol::tcp, 80), true},
      {"direct cidr 10.0.0.0/8", request("11.0.0.1", "", Protocol::tcp, 80), false},
      {"direct cidr 10.0.0.0/8", request(nullptr, "ten.example", Protocol::tcp, 80), false},
      {"direct cidr ::ffff:0:0/96", request("1.2.3.4", "", Protocol::tcp, 80), true},
      {"direct cidr ::/0", request("1.2.3.4", "", Protocol::tcp, 80), false},
      {"direct cidr ::/0", request("2001:db8::1", "", Protocol::tcp, 80), true},
      {"direct cidr 0.0.0.0/0", request("2001:db8::1", "", Protocol::tcp, 80), false},
      {"direct ip ::ffff:1.2.3.4", request("1.2.3.4", "", Protocol::udp, 53), true},
      {"direct ip 2001:db8::1", request("2001:db8::1", "", Protocol::tcp, 80), true},
      {"direct ip 2001:db8::1", request("2001:db8::2", "", Protocol::tcp, 80), false},
      {"direct all tcp/443", request("1.2.3.4", "", Protocol::tcp, 443), true},
      {"direct all tcp/443", request("1.2.3.4", "", Protocol::udp, 443), false},
      {"direct all tcp/443", request("1.2.3.4", "", Protocol::tcp, 80), false},
      {"direct all udp/*", request("1.2.3.4", "", Protocol::udp, 9), true},
      {"direct all */53", request("1.2.3.4", "", Protocol::udp, 53), true},
      {"direct domain a.example tcp/80", request(nullptr, "a.example", Protocol::tcp, 81), false},
      // Without a database a country rule never holds.
      {"direct country de", request("1.2.3.4", "", Protocol::tcp, 80), false},
  };
  for (const auto& c : cases) {
    auto e = acl::parseEntry(c.rule);
    ASSERT_TRUE(e) << c.rule;
    // A request without an address prints as "-" so each failure names its whole request.
    EXPECT_EQ(e->matcher->Match(c.req), c.want) << c.rule << " vs " << (c.req.ip ? c.req.ip->to_string() : "-") << " "
                                                << c.req.domain << " port " << c.req.port;
  }
}

}  // namespace
