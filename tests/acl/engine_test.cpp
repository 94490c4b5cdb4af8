#include "acl/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "acl/describe.h"
#include "acl/load.h"
#include "geoip/country_db.h"
#include "net/resolver.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "transport/resolve_preference.h"

namespace {

using testing_support::describe;
using testing_support::runTask;

// Answers from a table; a missing name fails like an unknown host.
class FakeResolver final : public net::Resolver {
 public:
  base::Task<base::Result<std::vector<net::IPAddr>>> lookupIPAddr(std::string host) override {
    std::lock_guard lock(mu);
    asked.push_back(host);
    auto it = answers.find(host);
    if (it == answers.end()) co_return base::Error::Format("lookup {}: no such host", host);
    co_return std::vector<net::IPAddr>{{boost::asio::ip::make_address(it->second), ""}};
  }
  std::mutex mu;
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::makeCountryDB(dir_.file("country.mmdb")));
    previous_ = processResolver();
    resolver_ = std::make_shared<FakeResolver>();
    resolver_->answers = {{"dns.example", "192.0.2.53"},
                          {"de.example", "1.2.3.9"},
                          {"jp.example", "2001:db8::9"},
                          {"example.com", "192.0.2.80"},
                          {"Example.COM", "192.0.2.80"}};
    setProcessResolver(resolver_);
  }
  void TearDown() override { setProcessResolver(previous_); }

  // An engine for the given rule lines that resolves through processResolver().
  std::shared_ptr<acl::Engine> engine(const std::string& rules) {
    auto path = dir_.file("rules.acl");
    std::ofstream(path) << rules;
    auto resolve = [](std::string host) {
      return transport::resolveIPAddrWithPreference(std::move(host), transport::ResolvePreference::system);
    };
    auto loader = [this]() -> base::Task<base::Result<std::shared_ptr<const geoip::Reader>>> {
      co_return geoip::Reader::open(dir_.file("country.mmdb"));
    };
    auto e = runTask(acl::LoadFromFile(path, resolve, loader));
    EXPECT_TRUE(e) << e.error().text();
    return e ? *e : nullptr;
  }

  acl::MatchResult ask(const acl::Engine& e, std::string host, std::uint16_t port, bool udp) {
    return runTask(e.resolveAndMatch(std::move(host), port, udp));
  }

  testing_support::TempDir dir_;
  std::shared_ptr<net::Resolver> previous_;
  std::shared_ptr<FakeResolver> resolver_;
};

TEST_F(EngineTest, FirstMatchingRuleDecides) {
  auto e = engine(
      "block domain-suffix ads.example\n"
      "hijack domain dns.example udp/53 127.0.0.1\n"
      "direct cidr 10.0.0.0/8\n"
      "block cidr 10.1.0.0/16\n"
      "proxy country de tcp/443\n"
      "direct country de\n"
      "block ip 2001:db8::1\n"
      "hijack country jp udp/* jp-gw.example\n"
      "direct all quic\n");
  ASSERT_TRUE(e);
  struct Case {
    const char* host;
    std::uint16_t port;
    bool udp;
    const char* want;
  } cases[] = {
      {"x.ads.example", 80, false, "block"},
      {"dns.example", 53, true, "hijack 127.0.0.1"},
      {"dns.example", 53, false, "proxy"},
      {"10.1.2.3", 80, false, "direct"},  // the earlier of two matching rules
      {"1.2.3.4", 443, false, "proxy"},
      {"1.2.3.4", 443, true, "direct"},
      {"::ffff:1.2.3.4", 80, false, "direct"},
      {"de.example", 80, false, "direct"},
      {"9.9.9.9", 80, false, "proxy"},  // registered in DE, located in FR
      {"2001:db8::1", 80, true, "block"},
      {"2001:db8::2", 5000, true, "hijack jp-gw.example"},
      {"jp.example", 5000, true, "hijack jp-gw.example"},
      {"2001:db8::2", 80, false, "proxy"},
      // Unknown to the database: the country rules fail and later rules run.
      {"8.8.8.8", 443, true, "direct"},
      {"8.8.8.8", 443, false, "proxy"},
  };
  for (const auto& c : cases) {
    auto r = ask(*e, c.host, c.port, c.udp);
    EXPECT_EQ(describe(r.action, r.arg), c.want) << c.host << " " << c.port << (c.udp ? " udp" : " tcp");
  }
}

TEST_F(EngineTest, LiteralsAreNeverResolved) {
  auto e = engine("direct all\n");
  ASSERT_TRUE(e);
  auto r = ask(*e, "fe80::1%eth7", 80, false);
  EXPECT_FALSE(r.isDomain);
  ASSERT_TRUE(r.addr);
  EXPECT_EQ(r.addr->ip.to_v6().to_bytes(), boost::asio::ip::make_address("fe80::1").to_v6().to_bytes());
  EXPECT_EQ(r.addr->zone, "eth7");
  EXPECT_FALSE(r.err.failed());

  r = ask(*e, "192.0.2.1", 80, false);
  EXPECT_FALSE(r.isDomain);
  EXPECT_EQ(r.addr, (net::IPAddr{boost::asio::ip::make_address("192.0.2.1"), ""}));
  EXPECT_TRUE(resolver_->asked.empty());

  // A bracketed address is not a literal.
  r = ask(*e, "[::1]", 80, false);
  EXPECT_TRUE(r.isDomain);
  EXPECT_EQ(resolver_->asked, std::vector<std::string>{"[::1]"});
}

TEST_F(EngineTest, CacheKeys) {
  auto e = engine("direct domain example.com\nblock all tcp/*\n");
  ASSERT_TRUE(e);
  auto key = [](const char* host, std::uint16_t port, bool udp) { return acl::CacheKey{host, port, udp}; };

  // Literal forms of one address share an entry; the zone is not part of it.
  ask(*e, "1.2.3.4", 80, false);
  ask(*e, "::ffff:1.2.3.4", 80, false);
  ask(*e, "fe80::1%eth0", 80, false);
  ask(*e, "fe80::1%eth1", 80, false);
  ask(*e, "2001:DB8:0:0:1:0:0:1", 80, false);
  EXPECT_EQ(e->cache.size(), 3u);
  EXPECT_TRUE(e->cache.peek(key("1.2.3.4", 80, false)));
  EXPECT_TRUE(e->cache.peek(key("fe80::1", 80, false)));
  EXPECT_TRUE(e->cache.peek(key("2001:db8::1:0:0:1", 80, false)));

  // Names keep their case: two entries, the same verdict; each with the
  // address the verdict was computed for.
  auto a = ask(*e, "Example.COM", 80, false);
  auto b = ask(*e, "example.com", 80, false);
  EXPECT_EQ(a.action, acl::Action::direct);
  EXPECT_EQ(b.action, acl::Action::direct);
  EXPECT_TRUE(e->cache.peek(acl::CacheKey{"Example.COM", 80, false, "192.0.2.80"}));
  EXPECT_TRUE(e->cache.peek(acl::CacheKey{"example.com", 80, false, "192.0.2.80"}));
  ask(*e, "example.com", 80, false);
  EXPECT_EQ(e->cache.size(), 5u);

  // TCP and UDP to one destination are separate entries with their own verdicts.
  EXPECT_EQ(ask(*e, "192.0.2.7", 53, false).action, acl::Action::block);
  EXPECT_EQ(ask(*e, "192.0.2.7", 53, true).action, acl::Action::proxy);
  EXPECT_EQ(e->cache.peek(key("192.0.2.7", 53, false))->action, acl::Action::block);
  EXPECT_EQ(e->cache.peek(key("192.0.2.7", 53, true))->action, acl::Action::proxy);
}

TEST_F(EngineTest, CanonicalAddressText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run of zeros
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& c : cases) EXPECT_EQ(acl::canonicalIPText(boost::asio::ip::make_address(c.in)), c.want) << c.in;
}

TEST_F(EngineTest, UnresolvedNamesMatchOnlyNameAndAllRules) {
  auto e = engine(
      "block cidr 0.0.0.0/0\n"
      "block cidr ::/0\n"
      "block country xx\n"
      "hijack domain fail.example 10.0.0.1\n"
      "direct domain-suffix sub.example\n"
      "block all udp/*\n");
  ASSERT_TRUE(e);
  struct Case {
    const char* host;
    bool udp;
    const char* want;
  } cases[] = {
      {"fail.example", false, "hijack 10.0.0.1"},
      {"a.sub.example", false, "direct"},
      {"other.example", true, "block"},
      {"other.example", false, "proxy"},
  };
  for (const auto& c : cases) {
    auto r = ask(*e, c.host, 443, c.udp);
    EXPECT_EQ(describe(r.action, r.arg), c.want) << c.host;
    EXPECT_TRUE(r.isDomain);
    EXPECT_FALSE(r.addr);
    EXPECT_EQ(r.err.text(), fmt::format("lookup {}: no such host", c.host));
  }
  // A name that resolves reaches the address rules.
  auto r = ask(*e, "dns.example", 443, false);
  EXPECT_EQ(r.action, acl::Action::block);
  EXPECT_EQ(r.addr, (net::IPAddr{boost::asio::ip::make_address("192.0.2.53"), ""}));
  EXPECT_FALSE(r.err.failed());
}

// A name with the final dot of a fully qualified name, in any ASCII letter
// case, is the name every resolver looks up: the rules take it as that name
// too, and a rule written with the dot means the same name. Resolvers fold
// no other letters (RFC 4343), and neither do the rules.
TEST_F(EngineTest, NamesMatchAsTheResolverReadsThem) {
  auto e = engine(
      "block domain-suffix corp.test\n"
      "block domain exact.test\n"
      "hijack domain-suffix hijack.test 127.0.0.1\n"
      "direct domain Dotted.Rule.test.\n"
      "direct domain bücher.example\n"
      "direct domain-suffix kk.test\n"
      "direct domain STRASSE.example\n");
  ASSERT_TRUE(e);
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"vault.corp.test.", "block"},
      {"VAULT.Corp.TEST.", "block"},
      {"corp.test.", "block"},
      {"exact.test.", "block"},
      {"EXACT.test.", "block"},
      {"www.HIJACK.test.", "hijack 127.0.0.1"},
      {"dotted.rule.test", "direct"},
      {"dotted.rule.test.", "direct"},
      {"bücher.EXAMPLE.", "direct"},
      {"BÜCHER.Example.", "proxy"},
      {"www.KK.test", "direct"},
      // KELVIN SIGN, whose lower case is k, and LATIN SMALL LETTER LONG S,
      // whose upper case is S.
      {"www.\u212Ak.test", "proxy"},
      {"\u212A\u212A.TEST", "proxy"},
      {"strasse.example", "direct"},
      {"\u017Ftrasse.example", "proxy"},
      // One final dot only: two make another text, which no resolver takes
      // for exact.test.
      {"exact.test..", "proxy"},
      {"vaultcorp.test.", "proxy"},
      {".", "proxy"},
  };
  for (const auto& c : cases) {
    resolver_->asked.clear();
    for (bool udp : {false, true}) {
      auto r = ask(*e, c.host, 443, udp);
      EXPECT_EQ(describe(r.action, r.arg), c.want) << c.host << (udp ? " udp" : " tcp");
      EXPECT_TRUE(r.isDomain);
    }
    // The lookup is for the name as requested.
    EXPECT_EQ(resolver_->asked, (std::vector<std::string>{c.host, c.host}));
  }
}

// A name is resolved at every call and judged by the address it gives
// then, which is the address returned: a verdict cached for one address (or
// for none) is never handed out with another.
TEST_F(EngineTest, VerdictIsTheOneForTheAddressReturned) {
  auto e = engine("block cidr 192.0.2.0/24\n");
  ASSERT_TRUE(e);
  struct Step {
    const char* answer;  // nullptr: no such host
    acl::Action want;
  };
  const auto proxy = acl::Action::proxy, block = acl::Action::block;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"flaky.example", {{nullptr, proxy}, {"192.0.2.99", block}, {nullptr, proxy}}},
      {"moving.example", {{"198.51.100.1", proxy}, {"192.0.2.99", block}, {"198.51.100.1", proxy}}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.answer) {
        resolver_->answers[c.name] = step.answer;
      } else {
        resolver_->answers.erase(c.name);
      }
      resolver_->asked.clear();
      auto r = ask(*e, c.name, 80, false);
      EXPECT_EQ(r.action, step.want) << c.name << " step " << i;
      EXPECT_EQ(resolver_->asked, std::vector<std::string>{c.name}) << c.name << " step " << i;
      if (step.answer) {
        EXPECT_EQ(r.addr, (net::IPAddr{boost::asio::ip::make_address(step.answer), ""})) << c.name << " step " << i;
      } else {
        EXPECT_FALSE(r.addr) << c.name << " step " << i;
      }
    }
  }
}

TEST_F(EngineTest, NoRulesGiveTheDefault) {
  auto e = engine("# nothing\n");
  ASSERT_TRUE(e);
  e->defaultAction = acl::Action::direct;  // what the server sets
  for (const char* host : {"1.2.3.4", "example.com", "nowhere.example"}) {
    auto r = ask(*e, host, 80, false);
    EXPECT_EQ(describe(r.action, r.arg), "direct") << host;
  }
}

}  // namespace
