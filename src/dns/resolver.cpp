/*
 * Resolves host names to addresses on a one-thread pool that the resolver owns. lookupIPAddr hands
 * each lookup to that pool. There an IP literal is answered as it is, then the hosts file is read,
 * and only then are A and AAAA queries sent through the shared querier. State holds the querier
 * and the hosts file path, and each running lookup holds a reference to it, so it can outlive the
 * resolver object.
 */
#include "dns/resolver.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/run_on.h"
#include "base/serialised.h"
#include "net/host_port.h"

namespace dns {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

// A non-empty zone is attached to the IP through net::withZone and also kept beside it; an empty
// zone leaves the IP as parsed.
net::IPAddr literal(const asio::ip::address& ip, const std::string& zone) {
  return net::IPAddr{zone.empty() ? ip : net::withZone(ip, zone), zone};
}

Error noSuchHost(const std::string& host) { return Error::Format("lookup {}: no such host", host); }

Task<Result<std::vector<net::IPAddr>>> lookupOnPool(std::shared_ptr<Resolver::State> st, std::string host) {
  using namespace asio::experimental::awaitable_operators;
  if (auto [ip, zone] = net::parseIPZone(host); ip) co_return std::vector<net::IPAddr>{literal(*ip, zone)};
  if (auto local = hostsFileLookup(st->hostsFile, host); !local.empty()) co_return local;
  auto name = absoluteName(host);
  if (!name) co_return noSuchHost(host);

  const Question qA{*name, typeA}, qAAAA{*name, typeAAAA};
  // Both queries run together and are awaited as a pair; each result can fail on its own, which
  // the loops below check separately.
  auto [v4, v6] = co_await base::serialised(st->querier->query(qA) && st->querier->query(qAAAA));
  std::vector<net::IPAddr> out;
  for (const auto* r : {&v4, &v6}) {
    if (!*r) continue;
    for (const auto& a : (*r)->addrs) {
      net::IPAddr addr{a, ""};
      // A answers come before AAAA answers, and an address given by both is kept only once.
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
    }
  }
  // Any address at all is returned, even when the other query failed.
  if (!out.empty()) co_return out;
  for (const auto* r : {&v4, &v6}) {
    // With no addresses, the first failed query (A before AAAA) decides the error.
    if (!*r) co_return r->error().wrap("lookup " + host);
  }
  for (const auto* r : {&v4, &v6}) {
    // Both queries got answers with no addresses; an rcode other than success or NXDOMAIN on
    // either one is reported differently from a missing host.
    if ((*r)->rcode != rcodeNoError && (*r)->rcode != rcodeNXDomain) {
      co_return Error::Format("lookup {}: server misbehaving", host);
    }
  }
  co_return noSuchHost(host);
}

}  // namespace

// A file that cannot be opened yields an empty list, because the first getline fails.
std::vector<net::IPAddr> hostsFileLookup(const std::string& path, std::string_view host) {
  std::vector<net::IPAddr> out;
  if (path.empty() || host.empty()) return out;
  if (host.back() == '.') host.remove_suffix(1);
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string addrText, name;
    if (!(fields >> addrText)) continue;
    auto [ip, zone] = net::parseIPZone(addrText);
    if (!ip) continue;
    while (fields >> name) {
      if (!name.empty() && name.back() == '.') name.pop_back();
      if (!base::equalFold(name, host)) continue;
      auto addr = literal(*ip, zone);
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
    }
  }
  return out;
}

Resolver::Resolver(std::shared_ptr<Querier> querier, std::string hostsFile)
    : state_(std::make_shared<State>(State{std::move(querier), std::move(hostsFile)})) {}

// Whichever reference is dropped last destroys State and the querier, so the last release happens
// on the pool thread; join waits for that and for queued lookups.
Resolver::~Resolver() {
  // The client goes on its own thread, so that its connections close
  // properly; every exchange ends by its deadline, so the thread runs dry.
  asio::post(pool_, [st = std::move(state_)]() mutable { st.reset(); });
  pool_.join();
}

Task<Result<std::vector<net::IPAddr>>> Resolver::lookupIPAddr(std::string host) {
  // state_ is passed by shared pointer, so State stays alive while the lookup runs on the pool
  // thread.
  co_return co_await base::runOn(pool_.get_executor(), lookupOnPool(state_, std::move(host)));
}

}  // namespace dns
