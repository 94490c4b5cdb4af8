#include "net/host_port.h"

#include <gtest/gtest.h>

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

TEST(checkRequestHost, RefusesEveryControlByte) {
  using namespace std::string_literals;
  for (const std::string& host : {"localhost\0"s, "localhost\0.example"s, "a\r\nb"s, "tab\there"s, "\x1b[31m"s,
                                  "del\x7f"s, "\x01"s, "fe80::1%eth0\n"s}) {
    EXPECT_EQ(net::checkRequestHost(host).text(), "control character in host") << host;
  }
  for (const std::string& host : {"example.com."s, "EXAMPLE.com"s, "bücher.example"s, "a b"s, "[::1]"s, ""s}) {
    EXPECT_FALSE(net::checkRequestHost(host).failed()) << host;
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
