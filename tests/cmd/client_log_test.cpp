// The records the client writes for its entry points' reports, and the
// user/password check it gives them.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/client_log.h"
#include "cmd/ip_masker.h"
#include "frontends/relay/udp_relay.h"
#include "logging/logger.h"

namespace {

struct Record {
  logging::Level level;
  std::string msg;
  std::map<std::string, std::string> fields;
};

// Captures each record whole instead of formatting it.
class CaptureFormatter final : public logging::Formatter {
 public:
  explicit CaptureFormatter(std::vector<Record>* out) : out_(out) {}
  std::string format(logging::Level level, logging::TimePoint, std::string_view msg,
                     const logging::Fields& fields) const override {
    Record r{level, std::string(msg), {}};
    for (const auto& f : fields) r.fields[f.key] = f.value.text();
    out_->push_back(std::move(r));
    return {};
  }

 private:
  std::vector<Record>* out_;
};

class ClientLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    processLogger().setFormatter(std::make_shared<CaptureFormatter>(&records));
    processLogger().setSink([](std::string_view) {});
    processLogger().setLevel(logging::Level::debug);
    cmd::processIPMasker().setPrefixes(24, 0);
  }
  void TearDown() override { cmd::processIPMasker().setPrefixes(0, 0); }

  std::vector<Record> records;
};

net::Endpoint ep(const char* ip, unsigned short port) { return net::Endpoint(boost::asio::ip::make_address(ip), port); }

TEST_F(ClientLogTest, EachReportIsOneRecordWithMaskedAddresses) {
  const auto client = ep("192.0.2.45", 853);
  const auto v6client = ep("2001:db8::7", 40000);
  const auto dst = ep("198.51.100.9", 443);
  const base::Error other = base::Error::New("connection reset by peer");
  const base::Error wrappedEOF = base::eof().wrap("read");
  const base::Error wrappedTimeout = base::timeout().wrap("read udp");
  struct Case {
    std::string name;
    std::function<void()> report;
    logging::Level level;
    std::string msg;
    std::map<std::string, std::string> fields;
  };
  const std::vector<Case> cases{
      {"socks5 request, domain left as is",
       [&] { cmd::socks5TCPRequestFunc(client, "example.com:443", acl::Action::proxy, "ignored"); },
       logging::Level::debug,
       "SOCKS5 TCP request",
       {{"src", "192.0.2.0:853"}, {"dst", "example.com:443"}, {"action", "Proxy"}}},
      {"socks5 hijack shows its target",
       [&] { cmd::socks5TCPRequestFunc(client, "192.0.2.200:53", acl::Action::hijack, "10.0.0.1:53"); },
       logging::Level::debug,
       "SOCKS5 TCP request",
       {{"src", "192.0.2.0:853"}, {"dst", "192.0.2.0:53"}, {"action", "Hijack to 10.0.0.1:53"}}},
      {"socks5 end of stream",
       [&] { cmd::socks5TCPErrorFunc(client, "example.com:80", base::eof()); },
       logging::Level::debug,
       "SOCKS5 TCP EOF",
       {{"src", "192.0.2.0:853"}, {"dst", "example.com:80"}}},
      {"socks5 wrapped end of stream is an error",
       [&] { cmd::socks5TCPErrorFunc(client, "example.com:80", wrappedEOF); },
       logging::Level::info,
       "SOCKS5 TCP error",
       {{"src", "192.0.2.0:853"}, {"dst", "example.com:80"}, {"error", "read: EOF"}}},
      {"socks5 udp associate, IPv6 client unmasked",
       [&] { cmd::socks5UDPAssociateFunc(v6client); },
       logging::Level::debug,
       "SOCKS5 UDP associate",
       {{"src", "[2001:db8::7]:40000"}}},
      {"socks5 udp end",
       [&] { cmd::socks5UDPErrorFunc(client, base::eof()); },
       logging::Level::debug,
       "SOCKS5 UDP EOF",
       {{"src", "192.0.2.0:853"}}},
      {"socks5 udp error",
       [&] { cmd::socks5UDPErrorFunc(client, other); },
       logging::Level::info,
       "SOCKS5 UDP error",
       {{"src", "192.0.2.0:853"}, {"error", "connection reset by peer"}}},
      {"http request",
       [&] { cmd::httpRequestFunc("example.com:443", acl::Action::block, ""); },
       logging::Level::debug,
       "HTTP request",
       {{"dst", "example.com:443"}, {"action", "Block"}}},
      {"http end of stream is still an error",
       [&] { cmd::httpErrorFunc("example.com:443", base::eof()); },
       logging::Level::info,
       "HTTP error",
       {{"dst", "example.com:443"}, {"error", "EOF"}}},
      {"tcp relay request",
       [&] { cmd::tcpRelayConnFunc(client); },
       logging::Level::debug,
       "TCP relay request",
       {{"src", "192.0.2.0:853"}}},
      {"tcp relay end",
       [&] { cmd::tcpRelayErrorFunc(client, base::eof()); },
       logging::Level::debug,
       "TCP relay EOF",
       {{"src", "192.0.2.0:853"}}},
      {"tcp relay error",
       [&] { cmd::tcpRelayErrorFunc(client, other); },
       logging::Level::info,
       "TCP relay error",
       {{"src", "192.0.2.0:853"}, {"error", "connection reset by peer"}}},
      {"udp relay request",
       [&] { cmd::udpRelayConnFunc(client); },
       logging::Level::debug,
       "UDP relay request",
       {{"src", "192.0.2.0:853"}}},
      {"udp relay session expired",
       [&] { cmd::udpRelayErrorFunc(client, relay::errSessionInactive()); },
       logging::Level::debug,
       "UDP relay session closed",
       {{"src", "192.0.2.0:853"}}},
      {"udp relay end of stream is an error",
       [&] { cmd::udpRelayErrorFunc(client, base::eof()); },
       logging::Level::info,
       "UDP relay error",
       {{"src", "192.0.2.0:853"}, {"error", "EOF"}}},
      {"tproxy tcp request",
       [&] { cmd::tcpTProxyConnFunc(client, dst); },
       logging::Level::debug,
       "TCP TProxy request",
       {{"src", "192.0.2.0:853"}, {"dst", "198.51.100.0:443"}}},
      {"tproxy tcp end",
       [&] { cmd::tcpTProxyErrorFunc(client, dst, base::eof()); },
       logging::Level::debug,
       "TCP TProxy EOF",
       {{"src", "192.0.2.0:853"}, {"dst", "198.51.100.0:443"}}},
      {"tproxy tcp error",
       [&] { cmd::tcpTProxyErrorFunc(client, dst, wrappedEOF); },
       logging::Level::info,
       "TCP TProxy error",
       {{"src", "192.0.2.0:853"}, {"dst", "198.51.100.0:443"}, {"error", "read: EOF"}}},
      {"tproxy udp request",
       [&] { cmd::udpTProxyConnFunc(client, dst); },
       logging::Level::debug,
       "UDP TProxy request",
       {{"src", "192.0.2.0:853"}, {"dst", "198.51.100.0:443"}}},
      {"tproxy udp bare time-out",
       [&] { cmd::udpTProxyErrorFunc(client, dst, base::timeout()); },
       logging::Level::debug,
       "UDP TProxy session closed",
       {{"src", "192.0.2.0:853"}, {"dst", "198.51.100.0:443"}}},
      {"tproxy udp wrapped time-out",
       [&] { cmd::udpTProxyErrorFunc(client, dst, wrappedTimeout); },
       logging::Level::debug,
       "UDP TProxy session closed",
       {{"src", "192.0.2.0:853"}, {"dst", "198.51.100.0:443"}}},
      {"tproxy udp end of stream is an error",
       [&] { cmd::udpTProxyErrorFunc(client, dst, base::eof()); },
       logging::Level::info,
       "UDP TProxy error",
       {{"src", "192.0.2.0:853"}, {"dst", "198.51.100.0:443"}, {"error", "EOF"}}},
      {"redirect request",
       [&] { cmd::tcpRedirectConnFunc(client, dst); },
       logging::Level::debug,
       "TCP Redirect request",
       {{"src", "192.0.2.0:853"}, {"dst", "198.51.100.0:443"}}},
      {"redirect end",
       [&] { cmd::tcpRedirectErrorFunc(client, dst, base::eof()); },
       logging::Level::debug,
       "TCP Redirect EOF",
       {{"src", "192.0.2.0:853"}, {"dst", "198.51.100.0:443"}}},
      {"redirect error",
       [&] { cmd::tcpRedirectErrorFunc(client, dst, other); },
       logging::Level::info,
       "TCP Redirect error",
       {{"src", "192.0.2.0:853"}, {"dst", "198.51.100.0:443"}, {"error", "connection reset by peer"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records.clear();
    c.report();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].msg, c.msg);
    EXPECT_EQ(records[0].fields, c.fields);
  }
}

TEST_F(ClientLogTest, RoutineEndsVanishAtLevelInfo) {
  processLogger().setLevel(logging::Level::info);
  cmd::socks5TCPRequestFunc(ep("127.0.0.1", 5000), "example.com:80", acl::Action::direct, "");
  cmd::socks5TCPErrorFunc(ep("127.0.0.1", 5000), "example.com:80", base::eof());
  EXPECT_TRUE(records.empty());
}

TEST(UserPasswordCheck, AcceptsOnlyTheExactPair) {
  const auto check = cmd::userPasswordCheck("alice", "s3cret");
  struct Case {
    std::string user, password;
    bool ok;
  };
  const std::vector<Case> cases{
      {"alice", "s3cret", true}, {"alice", "S3cret", false},  {"Alice", "s3cret", false},
      {"alice", "s3cre", false}, {"alice", "s3cret ", false}, {"", "", false},
      {"alice", "", false},      {"alic", "es3cret", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.user, c.password), c.ok) << c.user << "/" << c.password;
}

}  // namespace
