/*
 * Picks one address for a host according to a family preference. IP literals skip the resolver.
 * The system preference asks processResolver() and takes the first IPv4 answer, or else the first
 * answer. The other preferences run the lookup under a deadline through lookupWithDeadline, then
 * choose between the first IPv4 and the first IPv6 address found. The deadline either leaves the
 * lookup to a task group, which hands its answer over a one-slot channel, or races it in place
 * against a timer.
 */
#include "transport/resolve_preference.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "base/serialised.h"
#include "net/host_port.h"
#include "net/resolver.h"

namespace transport {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;
using net::IPAddr;

// "4" and "6" allow one family only; "46" and "64" give the order in which families are tried. No
// text selects the system preference.
Result<ResolvePreference> ResolvePreferenceFromString(std::string_view s) {
  if (s == "4") return ResolvePreference::ipv4Only;
  if (s == "6") return ResolvePreference::ipv6Only;
  if (s == "46") return ResolvePreference::ipv4First;
  if (s == "64") return ResolvePreference::ipv6First;
  return Error::Format("invalid preference: {}", s);
}

namespace {

// A host that does not parse as an IP, with or without a zone, yields nullopt and goes to the
// resolver.
std::optional<IPAddr> literal(std::string_view host) {
  auto [ip, zone] = net::parseIPZone(host);
  if (!ip) return std::nullopt;
  return IPAddr{net::withZone(*ip, zone), zone};
}

using LookupResult = Result<std::vector<IPAddr>>;
using LookupChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<LookupResult>)>;

Task<void> lookupInto(std::shared_ptr<net::Resolver> r, std::string host, std::shared_ptr<LookupChannel> ch) {
  auto res = std::make_shared<LookupResult>(co_await r->lookupIPAddr(std::move(host)));
  // The channel has one slot, so try_send succeeds even after the deadline has won and nobody is
  // receiving. The late answer stays in the slot and is dropped along with the channel.
  ch->try_send(boost::system::error_code{}, std::move(res));
}

// Awaitable operators need a result they can default-construct.
Task<std::optional<LookupResult>> lookupInPlace(std::shared_ptr<net::Resolver> r, std::string host) {
  co_return co_await r->lookupIPAddr(std::move(host));
}

// With a group the lookup runs as a task of its own, so the deadline can
// abandon it: a system lookup cannot be interrupted, its late answer is
// dropped. Without one there is nobody to hand an abandoned lookup to, so
// the deadline cancels it where it runs and waits for it to end.
Task<LookupResult> lookupWithDeadline(std::shared_ptr<net::Resolver> r, std::string host, base::Duration d,
                                      base::TaskGroup* lookups) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  if (!lookups) {
    asio::steady_timer timer(ex, d);
    auto v = co_await base::serialised(lookupInPlace(std::move(r), std::move(host)) ||
                                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer finished first. An empty optional from the lookup side is also
    // reported as a time-out.
    if (v.index() == 1 || !std::get<0>(v)) co_return base::timeout();
    co_return std::move(*std::get<0>(std::move(v)));
  }
  auto ch = std::make_shared<LookupChannel>(ex, 1);
  // When the group refuses the task, the lookup never runs and the resolve fails as aborted.
  if (!lookups->spawn(ex, lookupInto(std::move(r), std::move(host), ch))) {
    co_return Error::FromCode(asio::error::operation_aborted);
  }
  asio::steady_timer timer(ex, d);
  auto v = co_await base::serialised(ch->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (v.index() == 1) co_return base::timeout();
  auto [ec, res] = std::get<0>(std::move(v));
  // A failed receive is reported with its own code.
  if (ec || !res) co_return Error::FromCode(ec);
  co_return std::move(*res);
}

}  // namespace

Task<Result<IPAddr>> resolveIPAddrWithPreference(std::string host, ResolvePreference pref, base::TaskGroup* lookups,
                                                 base::Duration deadline) {
  if (pref == ResolvePreference::system) {
    // Under the system preference a literal is returned as it is, whatever its family.
    if (auto lit = literal(host)) co_return *lit;
    auto res = co_await processResolver()->lookupIPAddr(host);
    if (!res) co_return res.error();
    for (const auto& a : *res) {
      if (a.isIPv4()) co_return a;
    }
    // A non-empty answer with no IPv4 address falls through to its first entry; only an empty
    // answer is noAddress.
    if (res->empty()) co_return errNoAddress();
    co_return res->front();
  }

  std::vector<IPAddr> list;
  if (auto lit = literal(host)) {
    list.push_back(*lit);
  } else {
    auto res = co_await lookupWithDeadline(processResolver(), host, deadline, lookups);
    if (!res) co_return res.error();
    list = std::move(*res);
  }
  const IPAddr* v4 = nullptr;
  const IPAddr* v6 = nullptr;
  // Keeps the first address of each family and stops once both are found. For example, [v6a, v4a,
  // v6b] gives v4 = v4a and v6 = v6a.
  for (const auto& a : list) {
    if (a.isIPv4()) {
      if (!v4) v4 = &a;
    } else if (!v6) {
      v6 = &a;
    }
    if (v4 && v6) break;
  }
  switch (pref) {
    case ResolvePreference::ipv4Only:
      if (v4) co_return *v4;
      co_return errNoIPv4Address();
    case ResolvePreference::ipv6Only:
      if (v6) co_return *v6;
      co_return errNoIPv6Address();
    case ResolvePreference::ipv4First:
      if (v4) co_return *v4;
      if (v6) co_return *v6;
      co_return errNoAddress();
    case ResolvePreference::ipv6First:
      if (v6) co_return *v6;
      if (v4) co_return *v4;
      co_return errNoAddress();
    // Only a value outside the declared enumerators reaches this case, because system returned
    // earlier.
    default:
      co_return errNoAddress();
  }
}

}  // namespace transport
