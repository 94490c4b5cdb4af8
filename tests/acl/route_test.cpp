/*
 * Checks how acl::Router::route turns a rule verdict and a per-end policy into a final Verdict, or
 * into a refusal. A fake lookup stands in for DNS, and the policy's lookup counts every resolution
 * the router performs itself. This lets each case pin both the outcome and whether the router
 * resolved anything. The match function built by answer does its own lookup, which is not counted,
 * so a count of 0 means the router relied on the verdict's address. The last test feeds a verdict
 * from acl::matchWith over an engine into the same router.
 */
#include "acl/route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "acl/describe.h"
#include "net/host_port.h"
#include "support/run_task.h"

namespace {

using base::Error;
using base::Task;
using testing_support::runTask;

// "t.example" resolves to 192.0.2.9, "zero.example" to 0.0.0.0,
// "gone.example" fails, literals are themselves.
Task<acl::Lookup> fakeLookup(std::string host) {
  // An IP literal comes back with isDomain false and no lookup; only names are marked as domains
  // and resolved or failed.
  acl::Lookup l;
  if (auto ip = net::parseIP(host)) {
    l.addr = net::IPAddr{*ip, ""};
    co_return l;
  }
  l.isDomain = true;
  if (host == "t.example" || host == "zero.example") {
    l.addr = net::IPAddr{boost::asio::ip::make_address(host == "t.example" ? "192.0.2.9" : "0.0.0.0"), ""};
  } else {
    l.err = Error::Format("lookup {}: no such host", host);
  }
  co_return l;
}

// The rules' answer for any host: the verdict with the destination looked up
// as fakeLookup does.
acl::MatchFunc answer(acl::Action action, std::string arg = {}) {
  // The outer lambda is not a coroutine: it passes its values as parameters to an immediately
  // invoked coroutine lambda. Parameters are copied into the coroutine frame, while a capturing
  // coroutine lambda would read from a closure that may be destroyed before the task runs. The
  // port and the third argument are ignored, so every host gets the same action.
  return [action, arg](std::string host, std::uint16_t, bool) -> Task<acl::MatchResult> {
    return [](acl::Action action, std::string arg, std::string host) -> Task<acl::MatchResult> {
      acl::Lookup l = co_await fakeLookup(host);
      co_return acl::MatchResult{action, arg, l.isDomain, l.addr, l.err};
    }(action, arg, std::move(host));
  };
}

enum class End { client, server, serverViaSOCKS5 };

// The client tunnels by default and refuses a direct verdict without an address. The server
// connects directly and refuses unresolved names, unless it is reached through SOCKS5, where it
// passes the name on.
acl::RouterOptions policy(End end, acl::MatchFunc match, std::atomic<int>* lookups) {
  acl::RouterOptions o;
  o.match = std::move(match);
  // Each call the router makes through this hook is counted in *lookups; lookups done inside the
  // match function are not.
  o.lookup = [lookups](std::string host) {
    ++*lookups;
    return fakeLookup(std::move(host));
  };
  o.blocked = Error::New("blocked");
  if (end == End::client) {
    o.withoutRules = acl::Action::proxy;
    o.noAddress = Error::New("no address");
  } else {
    o.withoutRules = acl::Action::direct;
    o.refuseUnresolved = true;
    o.passUnresolvedNames = end == End::serverViaSOCKS5;
  }
  return o;
}

// "action|refused: err" or "action|host addr:port"
std::string describe(const acl::Verdict& v) {
  std::string s = testing_support::describe(v.action, v.arg) + "|";
  if (v.refused()) return s + "refused " + std::to_string(static_cast<int>(v.refusal)) + ": " + v.err.text();
  return s + v.host + " " + (v.addr ? v.addr->toString() : "-") + ":" + std::to_string(v.port);
}

TEST(RouteDecision, PoliciesOfTheTwoEnds) {
  const auto none = std::nullopt;
  struct Case {
    End end;
    std::optional<acl::Action> rule;  // none: no rules
    std::string arg;
    std::string host;
    std::string want;
    int wantLookups;
  };
  const auto direct = acl::Action::direct, proxy = acl::Action::proxy, block = acl::Action::block,
             hijack = acl::Action::hijack;
  const Case cases[] = {
      // Without rules the client tunnels everything, resolving nothing; the
      // server connects itself to whatever resolves.
      {End::client, none, "", "gone.example", "proxy| -:80", 0},
      {End::server, none, "", "t.example", "direct|t.example 192.0.2.9:80", 1},
      {End::server, none, "", "gone.example", "direct|refused 1: lookup gone.example: no such host", 1},
      {End::serverViaSOCKS5, none, "", "gone.example", "direct|gone.example -:80", 1},
      {End::server, none, "", "192.0.2.1", "direct| 192.0.2.1:80", 1},
      // A lookup failure refuses only what must be connected to here.
      {End::client, proxy, "", "gone.example", "proxy|gone.example -:80", 0},
      {End::client, direct, "", "gone.example", "direct|refused 1: lookup gone.example: no such host", 0},
      {End::client, block, "", "gone.example", "block|refused 2: blocked", 0},
      {End::server, proxy, "", "gone.example", "proxy|refused 1: lookup gone.example: no such host", 0},
      {End::server, block, "", "gone.example", "block|refused 1: lookup gone.example: no such host", 0},
      {End::server, block, "", "t.example", "block|refused 2: blocked", 0},
      {End::serverViaSOCKS5, proxy, "", "gone.example", "proxy|gone.example -:80", 0},
      // Hijack: the target replaces the host, the port stays.
      {End::client, hijack, "t.example", "gone.example", "hijack t.example|t.example 192.0.2.9:80", 1},
      {End::client, hijack, "192.0.2.7", "t.example", "hijack 192.0.2.7| 192.0.2.7:80", 1},
      {End::client, hijack, "gone.example", "t.example",
       "hijack gone.example|refused 4: lookup gone.example: no such host", 1},
      {End::server, hijack, "gone.example", "t.example",
       "hijack gone.example|refused 4: lookup gone.example: no such host", 1},
      {End::serverViaSOCKS5, hijack, "gone.example", "t.example", "hijack gone.example|gone.example -:80", 1},
      // The unspecified address leads to the local host: refused where it
      // would be connected to, a block keeping its own refusal.
      {End::server, none, "", "0.0.0.0", "direct|refused 5: unspecified destination address", 1},
      {End::serverViaSOCKS5, none, "", "::", "direct|refused 5: unspecified destination address", 1},
      {End::server, proxy, "", "::ffff:0.0.0.0", "proxy|refused 5: unspecified destination address", 0},
      {End::server, proxy, "", "zero.example", "proxy|refused 5: unspecified destination address", 0},
      {End::server, block, "", "0.0.0.0", "block|refused 2: blocked", 0},
      {End::client, direct, "", "::", "direct|refused 5: unspecified destination address", 0},
      {End::client, direct, "", "zero.example", "direct|refused 5: unspecified destination address", 0},
      {End::client, proxy, "", "0.0.0.0", "proxy| 0.0.0.0:80", 0},
      // A verdict outside the four actions is refused on both ends.
      {End::client, static_cast<acl::Action>(9), "", "t.example", "?|refused 3: unknown action 9", 0},
      {End::server, static_cast<acl::Action>(9), "", "t.example", "?|refused 3: unknown action 9", 0},
  };
  // A fresh counter per case, and a default-constructed match function stands for a rule set with
  // none.
  for (const auto& c : cases) {
    std::atomic<int> lookups{0};
    acl::MatchFunc match;
    if (c.rule) match = answer(*c.rule, c.arg);
    const acl::Router router(policy(c.end, std::move(match), &lookups));
    auto v = runTask(router.route(c.host, 80, acl::Protocol::tcp));
    EXPECT_EQ(describe(v), c.want) << c.host << " end " << static_cast<int>(c.end);
    EXPECT_EQ(lookups.load(), c.wantLookups) << c.host << " end " << static_cast<int>(c.end);
  }
}

TEST(RouteDecision, DirectWithoutAnAddressOrErrorIsRefused) {
  std::atomic<int> lookups{0};
  acl::MatchFunc bare = [](std::string, std::uint16_t, bool) -> Task<acl::MatchResult> {
    // The verdict claims a domain but carries neither an address nor an error, so the router falls
    // back on the policy's noAddress error.
    co_return acl::MatchResult{acl::Action::direct, "", true, std::nullopt, Error{}};
  };
  const acl::Router router(policy(End::client, std::move(bare), &lookups));
  auto v = runTask(router.route("t.example", 80, acl::Protocol::udp));
  EXPECT_EQ(describe(v), "direct|refused 1: no address");
}

TEST(RouteDecision, EngineCarriesItsFiveValues) {
  auto engine = std::make_shared<acl::Engine>();
  engine->defaultAction = acl::Action::block;
  // The resolver always fails, so any address in the results must come from parsing a literal.
  engine->resolveIPAddr = [](std::string host) -> Task<base::Result<net::IPAddr>> {
    co_return Error::Format("lookup {}: no such host", host);
  };
  acl::MatchFunc match = acl::matchWith(engine);
  engine.reset();  // the function keeps it

  // A failed lookup does not fail the match: the default action comes back with the error and no
  // address.
  auto name = runTask(match("nowhere.test", 80, false));
  EXPECT_EQ(name.action, acl::Action::block);
  EXPECT_TRUE(name.isDomain);
  EXPECT_FALSE(name.addr);
  EXPECT_EQ(name.err.text(), "lookup nowhere.test: no such host");

  // A literal is not passed to the failing resolver, so it yields an address and no error.
  auto literal = runTask(match("192.0.2.1", 53, true));
  EXPECT_FALSE(literal.isDomain);
  ASSERT_TRUE(literal.addr);
  EXPECT_EQ(literal.addr->toString(), "192.0.2.1");
  EXPECT_FALSE(literal.err.failed());

  std::atomic<int> lookups{0};
  const acl::Router router(policy(End::client, std::move(match), &lookups));
  // On the client a block verdict is refused as blocked, even though the lookup failed.
  EXPECT_EQ(describe(runTask(router.route("nowhere.test", 80, acl::Protocol::tcp))), "block|refused 2: blocked");
}

}  // namespace
