#include "cmd/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "dns_servers.h"
#include "io_runner.h"
#include "net/host_port.h"

namespace {

using base::Result;
using base::Task;

// The resolver in force before installation: names from a table, lookups
// counted.
class TableResolver final : public net::Resolver {
 public:
  explicit TableResolver(std::map<std::string, std::vector<std::string>> names) {
    for (const auto& [name, addrs] : names) {
      for (const auto& a : addrs) {
        auto [ip, zone] = net::parseIPZone(a);
        names_[name].push_back({net::withZone(*ip, zone), zone});
      }
    }
  }
  Task<Result<std::vector<net::IPAddr>>> lookupIPAddr(std::string host) override {
    ++lookups;
    auto it = names_.find(host);
    if (it == names_.end()) co_return base::Error::Format("lookup {}: no such host", host);
    co_return it->second;
  }
  std::atomic<int> lookups{0};

 private:
  std::map<std::string, std::vector<net::IPAddr>> names_;
};

class ResolverSetting : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = processResolver();
    table_ = std::make_shared<TableResolver>(std::map<std::string, std::vector<std::string>>{
        // Listed IPv6 first: the bootstrap takes the first IPv4 address.
        {"dns.example", {"2001:db8::7", "192.0.2.7", "192.0.2.8"}},
        {"v6only.example", {"fe80::7%lo", "2001:db8::8"}},
    });
    setProcessResolver(table_);
  }
  void TearDown() override { setProcessResolver(previous_); }

  std::shared_ptr<net::Resolver> previous_;
  std::shared_ptr<TableResolver> table_;
  testing_support::IORunner io_;
};

TEST_F(ResolverSetting, EveryFormOfTheText) {
  struct Case {
    std::string text;
    std::string identifier, address, bootstrap;
    std::string server;  // where the client connects
    int lookups;         // through the resolver in force
  };
  const std::vector<Case> cases{
      {"192.0.2.53", "dns-udp", "192.0.2.53:53", "", "192.0.2.53:53", 0},
      {"2001:db8::53", "dns-udp", "[2001:db8::53]:53", "", "[2001:db8::53]:53", 0},
      {"udp://192.0.2.9:5353", "dns-udp", "192.0.2.9:5353", "", "192.0.2.9:5353", 0},
      {"udp://192.0.2.9", "dns-udp", "192.0.2.9:53", "", "192.0.2.9:53", 0},
      {"tcp://192.0.2.9", "dns-tcp", "192.0.2.9:53", "", "192.0.2.9:53", 0},
      {"tcp://[2001:db8::9]:5300", "dns-tcp", "[2001:db8::9]:5300", "", "[2001:db8::9]:5300", 0},
      {"tls://dns.example", "dot", "dns.example:853", "192.0.2.7", "192.0.2.7:853", 1},
      {"tls://192.0.2.10:8853", "dot", "192.0.2.10:8853", "192.0.2.10", "192.0.2.10:8853", 0},
      {"quic://dns.example:8853", "doq", "dns.example:8853", "192.0.2.7", "192.0.2.7:8853", 1},
      {"quic://v6only.example", "doq", "v6only.example:853", "fe80::7%lo", "[fe80::7%lo]:853", 1},
      {"https://dns.example/dns-query", "doh", "https://dns.example/dns-query", "192.0.2.7", "192.0.2.7:443", 1},
      {"https://dns.example:8443/q?x=1", "doh", "https://dns.example:8443/q?x=1", "192.0.2.7", "192.0.2.7:8443", 1},
      {"https://[2001:db8::5]/dns-query", "doh", "https://[2001:db8::5]/dns-query", "2001:db8::5", "[2001:db8::5]:443",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const int before = table_->lookups;
    auto spec = io_.run(cmd::parseResolver(c.text));
    ASSERT_TRUE(spec) << spec.error().text();
    EXPECT_EQ(spec->identifier, c.identifier);
    EXPECT_EQ(spec->address, c.address);
    EXPECT_EQ(spec->bootstrap, c.bootstrap);
    EXPECT_EQ(net::toString(spec->server), c.server);
    EXPECT_EQ(table_->lookups - before, c.lookups);
    EXPECT_TRUE(cmd::newResolver(*spec)) << c.text;
  }
}

TEST_F(ResolverSetting, TextsOfNoKnownFormAreInvalidSyntax) {
  for (std::string text : {"", "192.0.2.53:53", "[2001:db8::53]", "udp://", "tcp://", "tls://", "quic://", "https:/x",
                           "UDP://192.0.2.9", "Tls://dns.example", "dns.example", "192.0.2.053", "sdns://AAcAAAA"}) {
    SCOPED_TRACE(text);
    const auto before = processResolver();
    auto spec = io_.run(cmd::parseResolver(text));
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error(), cmd::errInvalidSyntax());
    EXPECT_EQ(cmd::setResolver(text), cmd::errInvalidSyntax());
    EXPECT_EQ(processResolver(), before);
  }
  EXPECT_EQ(cmd::errInvalidSyntax().text(), "invalid syntax");
}

TEST_F(ResolverSetting, AServerNameThatDoesNotResolveChangesNothing) {
  for (std::string text : {"tls://nosuch.example", "quic://nosuch.example:853", "https://nosuch.example/dns-query"}) {
    SCOPED_TRACE(text);
    const auto before = processResolver();
    auto err = cmd::setResolver(text);
    EXPECT_EQ(err.text(), "lookup nosuch.example: no such host");
    EXPECT_EQ(processResolver(), before);
  }
}

// Installation against a real server: the names of the zone are only known
// there.
class InstalledResolver : public ResolverSetting {
 protected:
  void SetUp() override {
    ResolverSetting::SetUp();
    cert_ = dns_test::makeCert(dir_);
    unbound_ = std::make_unique<dns_test::Unbound>(dir_, cert_);
  }

  testing_support::TempDir dir_;
  dns_test::TestCert cert_;
  std::unique_ptr<dns_test::Unbound> unbound_;
};

TEST_F(InstalledResolver, LookupsGoToTheConfiguredServer) {
  auto old = processResolver();
  ASSERT_FALSE(cmd::setResolver("udp://" + net::toString(unbound_->plain())).failed());
  auto installed = processResolver();
  ASSERT_NE(installed, old);
  auto a = io_.run(installed->lookupIPAddr("a.test"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->front().toString(), "192.0.2.1");
  // A lookup that took the old resolver finishes with it.
  auto viaOld = io_.run(old->lookupIPAddr("dns.example"));
  ASSERT_TRUE(viaOld);
  EXPECT_EQ(viaOld->front().toString(), "2001:db8::7");
}

TEST_F(InstalledResolver, TLSServerIsReachedAtItsBootstrapAddressAndCheckedByName) {
  // The name of the server is known only to the resolver in force before;
  // the system's trust store is the test certificate.
  auto table =
      std::make_shared<TableResolver>(std::map<std::string, std::vector<std::string>>{{"dns.test", {"127.0.0.1"}}});
  setProcessResolver(table);
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string restore = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", cert_.certFile.c_str(), 1);
  auto err = cmd::setResolver("tls://dns.test:" + std::to_string(unbound_->tls().port()));
  ASSERT_FALSE(err.failed()) << err.text();
  EXPECT_EQ(table->lookups, 1);
  auto a = io_.run(processResolver()->lookupIPAddr("a.test"));
  if (saved) {
    ::setenv("SSL_CERT_FILE", restore.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->front().toString(), "192.0.2.1");
  // The server's own name was never asked of anyone again.
  EXPECT_EQ(table->lookups, 1);
}

}  // namespace
