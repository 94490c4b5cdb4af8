// The access-control engine: maps a destination to a verdict.
//
// The one call the tunnel core and the front-ends make:
//
//   base::Task<acl::MatchResult>
//   acl::Engine::resolveAndMatch(std::string host, std::uint16_t port, bool isUDP) const;
//
//   host   an IP literal (optionally with "%zone") or a name, without port or
//          brackets ("[::1]" is a name);
//   port   the requested port;
//   isUDP  true for UDP datagrams, false for TCP connections.
//
// The result, MatchResult{action, arg, isDomain, addr, err}:
//   action    the verdict; always valid, also when err is set;
//   arg       the matching rule's argument (the hijack target), "" for the
//             default verdict;
//   isDomain  false for an IP literal, true for a name;
//   addr      the literal with its zone, or the resolver's address for a name
//             (none when resolution failed);
//   err       none for a literal; the resolver's error for a name. What a
//             resolution error means is the caller's choice (a direct
//             connection has no address to use; a proxied one does not care).
//
// Names are resolved through resolveIPAddr on every call; only the rule
// scan is cached, and a name's verdict is cached with the address it was
// computed for, so the address returned (the one the caller connects to) is
// always the one the rules judged. The call may run on any thread or
// executor at the same time as others; the engine must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acl/arc_cache.h"
#include "acl/rules.h"
#include "base/result.h"
#include "base/task.h"
#include "net/addr.h"

namespace acl {

// Host text to one address (with zone), or an error.
using ResolveFunc = std::function<base::Task<base::Result<net::IPAddr>>(std::string host)>;

struct MatchResult {
  Action action = Action::proxy;
  std::string arg;
  bool isDomain = false;
  std::optional<net::IPAddr> addr;
  base::Error err;
};

struct CacheKey {
  CacheKey(std::string host, std::uint16_t port, bool isUDP, std::string resolved = {})
      : host(std::move(host)), port(port), isUDP(isUDP), resolved(std::move(resolved)) {}

  std::string host;  // canonical address text for a literal; the name as passed
  std::uint16_t port = 0;
  bool isUDP = false;
  // For a name, the canonical text of the address it resolved to ("" when
  // it did not resolve): a name may resolve to another address at the next
  // call, which address and country rules may judge differently.
  std::string resolved;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const noexcept;
};

struct CacheValue {
  Action action = Action::proxy;
  std::string arg;
};

inline constexpr std::size_t cacheCapacity = 1024;

// The cache text of an address: dotted decimal for IPv4 and IPv4-mapped
// IPv6, the RFC 5952 form otherwise; never a zone.
using net::canonicalIPText;

struct Engine {
  Action defaultAction = Action::proxy;
  std::vector<Entry> entries;
  // Verdicts by destination; the only part that changes after start-up.
  mutable ArcCache<CacheKey, CacheValue, CacheKeyHash> cache{cacheCapacity};
  ResolveFunc resolveIPAddr;
  std::shared_ptr<const geoip::Reader> geoIPReader;  // null without country rules

  base::Task<MatchResult> resolveAndMatch(std::string host, std::uint16_t port, bool isUDP) const;

 private:
  CacheValue match(const MatchRequest& req) const;
};

}  // namespace acl
