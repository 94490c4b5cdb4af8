#include "acl/engine.h"

#include <fmt/format.h>

#include "utils/addr.h"

namespace acl {

std::size_t cacheKeyHash::operator()(const cacheKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.host);
  return h ^ (static_cast<std::size_t>(k.port) << 1 | static_cast<std::size_t>(k.isUDP)) * 0x9E3779B97F4A7C15ull;
}

std::string canonicalIPText(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_string();
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto b = v6.to_bytes();
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

cacheValue Engine::match(const MatchRequest& req) const {
  for (const auto& e : entries) {
    if (e.matcher->Match(req)) return {e.action, e.actionArg};
  }
  return {defaultAction, {}};
}

base::Task<MatchResult> Engine::ResolveAndMatch(std::string host, std::uint16_t port, bool isUDP) const {
  const Protocol proto = isUDP ? Protocol::udp : Protocol::tcp;
  auto [literal, zone] = utils::ParseIPZone(host);
  if (literal) {
    MatchResult out;
    out.isDomain = false;
    out.addr = net::IPAddr{net::withZone(*literal, zone), zone};
    cacheKey key{canonicalIPText(*literal), port, isUDP};
    if (auto hit = cache.get(key)) {
      out.action = hit->action;
      out.arg = std::move(hit->arg);
      co_return out;
    }
    cacheValue v = match(MatchRequest{*literal, {}, proto, port, geoIPReader.get()});
    cache.add(key, v);
    out.action = v.action;
    out.arg = std::move(v.arg);
    co_return out;
  }

  // Names are resolved on every call: the caller wants a fresh address even
  // when the verdict is cached.
  auto resolved = co_await resolveIPAddr(host);
  MatchResult out;
  out.isDomain = true;
  if (resolved) {
    out.addr = *resolved;
  } else {
    out.err = resolved.error();
  }
  cacheKey key{host, port, isUDP};
  if (auto hit = cache.get(key)) {
    out.action = hit->action;
    out.arg = std::move(hit->arg);
    co_return out;
  }
  std::optional<boost::asio::ip::address> ip;
  if (out.addr) ip = out.addr->ip;
  cacheValue v = match(MatchRequest{ip, host, proto, port, geoIPReader.get()});
  cache.add(std::move(key), v);
  out.action = v.action;
  out.arg = std::move(v.arg);
  co_return out;
}

}  // namespace acl
