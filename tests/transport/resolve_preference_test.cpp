/*
 * Tests how a host name becomes one IP address under a ResolvePreference: parsing the preference
 * text, picking an answer by address family, skipping the lookup for literals, and bounding
 * lookups with a deadline. Fakes replace the process-wide resolver, and the fixture puts a system
 * resolver back after each test. A lookup that misses its deadline keeps running inside the
 * fixture's TaskGroup until the group is stopped. GatedResolver holds a lookup open so the test
 * can swap resolvers while it runs.
 */
#include "transport/resolve_preference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "io_runner.h"
#include "net/host_port.h"
#include "net/resolver.h"

namespace {

using base::Task;
using transport::ResolvePreference;
namespace asio = boost::asio;

// Only the exact texts 4, 6, 46 and 64 are accepted; a leading space, a word or an extra digit
// fails, and the error names the rejected text.
TEST(ResolvePreferenceFromString, Table) {
  const std::pair<std::string, std::optional<ResolvePreference>> cases[] = {
      {"4", ResolvePreference::ipv4Only},
      {"6", ResolvePreference::ipv6Only},
      {"46", ResolvePreference::ipv4First},
      {"64", ResolvePreference::ipv6First},
      {"", std::nullopt},
      {" 4", std::nullopt},
      {"ipv4", std::nullopt},
      {"466", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto pref = transport::ResolvePreferenceFromString(text);
    if (want) {
      ASSERT_TRUE(pref.ok()) << text;
      EXPECT_EQ(*pref, *want) << text;
    } else {
      ASSERT_FALSE(pref.ok()) << text;
      EXPECT_EQ(pref.error().text(), "invalid preference: " + text);
    }
  }
}

// Answers every name with a fixed list, counting lookups; "hang" never answers.
class FakeResolver : public net::Resolver {
 public:
  explicit FakeResolver(std::vector<std::string> addrs) {
    for (const auto& a : addrs) {
      auto [ip, zone] = net::parseIPZone(a);
      list_.push_back({*ip, zone});
    }
  }
  Task<base::Result<std::vector<net::IPAddr>>> lookupIPAddr(std::string host) override {
    // Counted before any wait, so a hung lookup still shows as started.
    ++lookups;
    if (host == "hang") {
      // The one-hour timer makes "hang" a lookup that never answers in test time; as_tuple keeps a
      // cancelled wait from throwing.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // An empty list becomes a not-found error naming the host, so tests can check that resolver
    // errors pass through unchanged.
    if (list_.empty()) co_return base::Error::New("lookup " + host + ": no such host");
    co_return list_;
  }
  std::atomic<int> lookups{0};

 private:
  std::vector<net::IPAddr> list_;
};

class ResolveWithPreference : public ::testing::Test {
 protected:
  // Stops the group first so abandoned lookups end with the test, then installs a system resolver
  // so later tests see no fake.
  void TearDown() override {
    lookups.stop();
    setProcessResolver(std::make_shared<net::SystemResolver>());
  }
  std::shared_ptr<FakeResolver> install(std::vector<std::string> addrs) {
    auto r = std::make_shared<FakeResolver>(std::move(addrs));
    setProcessResolver(r);
    return r;
  }
  // Passes the fixture's group, so a lookup that misses deadline d is parked there; io.run blocks
  // until the task finishes.
  base::Result<net::IPAddr> resolve(std::string host, ResolvePreference p,
                                    base::Duration d = transport::resolveDeadline) {
    return io.run(transport::resolveIPAddrWithPreference(std::move(host), p, &lookups, d));
  }
  testing_support::IORunner io;
  base::TaskGroup lookups;
};

// With only the other family, the First preferences fall back to it while the Only preferences
// fail; with both, a First preference takes its family wherever it sits in the list. The cases
// expect system to pick the IPv4 answer when both are present, and an empty answer to give the
// resolver's error.
TEST_F(ResolveWithPreference, ChoosesByFamily) {
  using P = ResolvePreference;
  struct Case {
    std::vector<std::string> answer;
    P pref;
    std::string want;  // address text or error text
  };
  const Case cases[] = {
      {{"2001:db8::1"}, P::ipv4Only, "no IPv4 address"},
      {{"2001:db8::1"}, P::ipv4First, "2001:db8::1"},
      {{"192.0.2.1"}, P::ipv6Only, "no IPv6 address"},
      {{"192.0.2.1", "2001:db8::1"}, P::ipv6First, "2001:db8::1"},
      {{"2001:db8::1", "192.0.2.1"}, P::ipv6First, "2001:db8::1"},
      {{"192.0.2.1", "2001:db8::1"}, P::ipv4First, "192.0.2.1"},
      {{"2001:db8::1", "192.0.2.1"}, P::ipv4First, "192.0.2.1"},
      {{"2001:db8::1", "2001:db8::2", "192.0.2.9"}, P::ipv6Only, "2001:db8::1"},
      {{"::ffff:192.0.2.7"}, P::ipv4Only, "192.0.2.7"},  // mapped counts as IPv4, and is written so
      {{"2001:db8::1", "192.0.2.1"}, P::system, "192.0.2.1"},
      {{"2001:db8::1"}, P::system, "2001:db8::1"},
      {{}, P::ipv4First, "lookup example.test: no such host"},
      {{}, P::system, "lookup example.test: no such host"},
  };
  for (const auto& c : cases) {
    install(c.answer);
    auto r = resolve("example.test", c.pref);
    std::string got = r ? r->toString() : r.error().text();
    EXPECT_EQ(got, c.want) << "pref " << static_cast<int>(c.pref) << " answer[0] "
                           << (c.answer.empty() ? "-" : c.answer[0]);
  }
}

// Literals never reach the resolver, so its count stays zero; a literal of the wrong family fails,
// the IPv4-mapped one counting as IPv4, and a zone stays on the printed address.
TEST_F(ResolveWithPreference, LiteralsSkipTheLookup) {
  using P = ResolvePreference;
  auto fake = install({"2001:db8::1"});
  struct Case {
    std::string host;
    P pref;
    std::string want;
  };
  const Case cases[] = {
      {"192.0.2.1", P::ipv6Only, "no IPv6 address"},  {"::ffff:192.0.2.1", P::ipv6Only, "no IPv6 address"},
      {"192.0.2.1", P::ipv4Only, "192.0.2.1"},        {"fe80::1%eth0", P::system, "fe80::1%eth0"},
      {"fe80::1%eth0", P::ipv6First, "fe80::1%eth0"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.host, c.pref);
    EXPECT_EQ(r ? r->toString() : r.error().text(), c.want) << c.host;
  }
  EXPECT_EQ(fake->lookups.load(), 0);
}

TEST_F(ResolveWithPreference, AResolverThatNeverAnswersHitsTheDeadline) {
  install({"192.0.2.1"});
  auto r = resolve("hang", ResolvePreference::ipv4First, std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isTimeout(r.error())) << r.error().text();
  // The abandoned lookup still runs, owned by the group, and ends with it.
  EXPECT_EQ(lookups.size(), 1u);
  lookups.stop();
  EXPECT_EQ(lookups.size(), 0u);
}

// Callers that resolve with the system's preference give no group; the
// other preferences must work without one too, deadline included.
TEST_F(ResolveWithPreference, WorksWithoutAGroupOfLookups) {
  using P = ResolvePreference;
  install({"192.0.2.1", "2001:db8::1"});
  const std::pair<P, std::string> cases[] = {
      {P::ipv4Only, "192.0.2.1"},
      {P::ipv6Only, "2001:db8::1"},
      {P::ipv4First, "192.0.2.1"},
      {P::ipv6First, "2001:db8::1"},
  };
  for (const auto& [pref, want] : cases) {
    SCOPED_TRACE(static_cast<int>(pref));
    // No group is given here; the second call passes nullptr with a short deadline, so a missed
    // deadline must still yield a timeout.
    auto r = io.run(transport::resolveIPAddrWithPreference("example.test", pref));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->toString(), want);
    auto late = io.run(transport::resolveIPAddrWithPreference("hang", pref, nullptr, std::chrono::milliseconds(200)));
    ASSERT_FALSE(late);
    EXPECT_TRUE(base::isTimeout(late.error())) << late.error().text();
  }
}

// Answers with a fixed address once the test opens its gate; counts lookups.
class GatedResolver : public net::Resolver {
 public:
  // The channel buffers one message, so open() works even before the lookup waits on the gate.
  GatedResolver(asio::any_io_executor ex, std::string addr) : gate_(ex, 1), addr_(std::move(addr)) {}
  Task<base::Result<std::vector<net::IPAddr>>> lookupIPAddr(std::string) override {
    ++lookups;
    co_await gate_.async_receive(asio::as_tuple(asio::use_awaitable));
    auto [ip, zone] = net::parseIPZone(addr_);
    co_return std::vector<net::IPAddr>{{*ip, zone}};
  }
  void open() { gate_.try_send(boost::system::error_code{}); }
  std::atomic<int> lookups{0};

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
  std::string addr_;
};

TEST_F(ResolveWithPreference, ALookupKeepsTheResolverItStartedWith) {
  for (auto pref : {ResolvePreference::system, ResolvePreference::ipv4First}) {
    SCOPED_TRACE(static_cast<int>(pref));
    auto first = std::make_shared<GatedResolver>(io.executor(), "192.0.2.1");
    setProcessResolver(first);
    // Spawned with use_future so the test thread can swap resolvers while the lookup is parked at
    // the gate.
    auto fut = asio::co_spawn(io.context(), transport::resolveIPAddrWithPreference("example.test", pref, &lookups),
                              asio::use_future);
    // Polls for up to 2000 times 5 ms, ten seconds, until the lookup reaches the gate; only then
    // does replacing the resolver test anything.
    for (int i = 0; i < 2000 && first->lookups.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(first->lookups.load(), 1);
    // Replaced while the lookup is under way, and no longer held by the test:
    // the lookup alone keeps it alive, and it alone answers.
    auto second = install({"192.0.2.2"});
    first->open();
    first.reset();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = fut.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->toString(), "192.0.2.1");
    EXPECT_EQ(second->lookups.load(), 0);
  }
}

TEST(SystemResolver, ResolvesLocalhost) {
  testing_support::IORunner io;
  net::SystemResolver sys;
  auto r = io.run(sys.lookupIPAddr("localhost"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(r->empty());
  for (const auto& a : *r) EXPECT_TRUE(a.ip.is_loopback()) << a.toString();
}

}  // namespace
