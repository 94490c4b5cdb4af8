#include "net/host_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct SplitCase {
  std::string in;
  std::string host;
  std::uint16_t port;
  bool ok;
};

TEST(splitHostPort, Table) {
  const SplitCase cases[] = {
      {"1.2.3.4:53", "1.2.3.4", 53, true},
      {"[::1]:80", "::1", 80, true},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", 443, true},
      {"example.com:0", "example.com", 0, true},
      {":80", "", 80, true},
      {"host:00080", "host", 80, true},
      {"host:65535", "host", 65535, true},
      {"1.2.3.4:65536", "", 0, false},
      {"1.2.3.4:http", "", 0, false},
      {"1.2.3.4", "", 0, false},
      {"1.2.3.4:", "", 0, false},
      {"host:+80", "", 0, false},
      {"host: 80", "", 0, false},
      {"host:-1", "", 0, false},
      {"::1:80", "", 0, false},
      {"[::1]80", "", 0, false},
      {"[::1:80", "", 0, false},
      {"a]:80", "", 0, false},
      {"[a]:[80", "", 0, false},
  };
  for (const auto& c : cases) {
    auto [host, port, err] = net::splitHostPort(c.in);
    EXPECT_EQ(err.ok(), c.ok) << c.in << " -> " << err.text();
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(splitHostPort, ErrorTextsNameTheProblem) {
  EXPECT_EQ(std::get<2>(net::splitHostPort("1.2.3.4")).text(), "address 1.2.3.4: missing port in address");
  EXPECT_EQ(std::get<2>(net::splitHostPort("::1:80")).text(), "address ::1:80: too many colons in address");
  EXPECT_EQ(std::get<2>(net::splitHostPort("h:65536")).text(), "parsing port \"65536\": value out of range");
}

struct ZoneCase {
  std::string in;
  std::optional<std::string> addr;  // canonical text, or none
  std::string zone;
};

TEST(requestHost, RefusesEveryControlByte) {
  using namespace std::string_literals;
  for (const std::string& host : {"localhost\0"s, "localhost\0.example"s, "a\r\nb"s, "tab\there"s, "\x1b[31m"s,
                                  "del\x7f"s, "\x01"s, "fe80::1%eth0\n"s, "127.1\0"s}) {
    auto got = net::requestHost(host);
    EXPECT_EQ(got.error().text(), "control character in host") << host;
  }
}

// Where a host enters it takes the form the system resolver gives it: an
// address the resolver reads in a name-like text is that address, anything
// else stays as it came.
TEST(requestHost, IsTheHostTheResolverReads) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"127.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"010.0.0.1", "8.0.0.1"},
      {"0", "0.0.0.0"},
      {"192.0.2.1", "192.0.2.1"},
      // Names to the resolver too.
      {"127.1.", "127.1."},
      {"08.1.1.1", "08.1.1.1"},
      {"0x100000000", "0x100000000"},
      {"example.com.", "example.com."},
      {"EXAMPLE.com", "EXAMPLE.com"},
      {"bücher.example", "bücher.example"},
      {"a b", "a b"},
      {"[::1]", "[::1]"},
      {"", ""},
      // IPv6 literals are read alike by the rules and the resolver already.
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
  };
  for (const auto& c : cases) {
    auto got = net::requestHost(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The system resolver itself is the judge of which texts are IPv4
// addresses: getaddrinfo for numbers only, which is what it does with a host
// before it looks a name up (inet_aton would also take trailing blanks and
// whatever follows them).
std::optional<std::string> resolverIPv4(const std::string& text) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::optional<std::string> out;
  if (res->ai_family == AF_INET) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
    out = buf;
  }
  freeaddrinfo(res);
  return out;
}

TEST(parseResolverIPv4, ReadsWhatTheSystemResolverReads) {
  const std::string texts[] = {
      // Every form of one address.
      "127.0.0.1", "127.1", "127.0.1", "2130706433", "0x7f000001", "0X7F000001", "0x7F.1", "0177.0.0.1", "0177.0.0.01",
      "0x7f.0x0.0.01", "000000000000000000000177.1", "0x00000000000000000000007f000001", "127.0.0.01",
      // Each place at its limit and one beyond.
      "4294967295", "4294967296", "0xffffffff", "0x100000000", "037777777777", "040000000000", "1.16777215",
      "1.16777216", "1.0xffffff", "1.0x1000000", "1.2.65535", "1.2.65536", "1.2.0xffff", "1.2.0x10000", "1.2.3.255",
      "1.2.3.256", "1.2.3.0xff", "1.2.3.0x100", "255.2.3.4", "256.2.3.4", "0x100.1", "1.256.3", "99999999999999999999",
      "18446744073709551616",
      // Not a number where one is due.
      "", ".", "0", "00", "0x", "0X", "0x.1", "1.0x", "0xg", "08", "09", "08.1.1.1", "0.8", "1..2", ".1.2.3", "127.1.",
      "1.2.3.4.", "1.2.3.4.5", "+1", "-1", "1.+2", "1.-2", " 127.0.0.1", "127.0.0.1 ", "127.0.0.1 x", "127.0.0.1%eth0",
      "1e3", "0b1", "1,2", "127.0.0.1\n", "localhost", "example.com", "::1", "::ffff:127.0.0.1", "1.2.3.4:80", "０",
      "１２７.１"};
  for (const auto& t : texts) {
    const auto got = net::parseResolverIPv4(t);
    EXPECT_EQ(got ? std::optional<std::string>(got->to_string()) : std::nullopt, resolverIPv4(t)) << "\"" << t << "\"";
  }
}

TEST(parseIPZone, Table) {
  const ZoneCase cases[] = {
      {"fe80::1%eth0", "fe80::1", "eth0"},
      {"10.0.0.1", "10.0.0.1", ""},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", ""},
      {"2001:db8::1", "2001:db8::1", ""},
      {"010.0.0.1", std::nullopt, ""},
      {"1.2.3.256", std::nullopt, ""},
      {"1.2.3", std::nullopt, ""},
      {"example.com", std::nullopt, ""},
      {"%eth0", std::nullopt, ""},
      {"bogus%eth0", std::nullopt, "eth0"},
      {"fe80::1%a%b", std::nullopt, "b"},
      {"::ffff:01.2.3.4", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto [ip, zone] = net::parseIPZone(c.in);
    EXPECT_EQ(ip.has_value(), c.addr.has_value()) << c.in;
    if (ip && c.addr) {
      EXPECT_EQ(ip->to_string(), *c.addr) << c.in;
    }
    EXPECT_EQ(zone, c.zone) << c.in;
  }
}

}  // namespace
