#include "acl/engine.h"

#include "acl/text.h"
#include "net/host_port.h"

namespace acl {

std::size_t CacheKeyHash::operator()(const CacheKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.host) ^ std::hash<std::string>{}(k.resolved) * 31;
  return h ^ (static_cast<std::size_t>(k.port) << 1 | static_cast<std::size_t>(k.isUDP)) * 0x9E3779B97F4A7C15ull;
}

CacheValue Engine::match(const MatchRequest& req) const {
  for (const auto& e : entries) {
    if (e.matcher->Match(req)) return {e.action, e.actionArg};
  }
  return {defaultAction, {}};
}

base::Task<MatchResult> Engine::resolveAndMatch(std::string host, std::uint16_t port, bool isUDP) const {
  const Protocol proto = isUDP ? Protocol::udp : Protocol::tcp;
  auto [literal, zone] = net::parseIPZone(host);
  if (literal) {
    MatchResult out;
    out.isDomain = false;
    out.addr = net::IPAddr{net::withZone(*literal, zone), zone};
    CacheKey key{canonicalIPText(*literal), port, isUDP};
    if (auto hit = cache.get(key)) {
      out.action = hit->action;
      out.arg = std::move(hit->arg);
      co_return out;
    }
    CacheValue v = match(MatchRequest{*literal, {}, proto, port, geoIPReader.get()});
    cache.add(key, v);
    out.action = v.action;
    out.arg = std::move(v.arg);
    co_return out;
  }

  // Names are resolved on every call: the caller wants a fresh address even
  // when the verdict is cached, and the verdict it gets is the one for that
  // address.
  auto resolved = co_await resolveIPAddr(host);
  MatchResult out;
  out.isDomain = true;
  if (resolved) {
    out.addr = *resolved;
  } else {
    out.err = resolved.error();
  }
  CacheKey key{host, port, isUDP, out.addr ? canonicalIPText(out.addr->ip) : std::string()};
  if (auto hit = cache.get(key)) {
    out.action = hit->action;
    out.arg = std::move(hit->arg);
    co_return out;
  }
  std::optional<boost::asio::ip::address> ip;
  if (out.addr) ip = out.addr->ip;
  // The rules read the name in one form, whatever the case and final dot.
  CacheValue v = match(MatchRequest{ip, ruleName(host), proto, port, geoIPReader.get()});
  cache.add(std::move(key), v);
  out.action = v.action;
  out.arg = std::move(v.arg);
  co_return out;
}

}  // namespace acl
