/*
 * Converts addresses to and from text. It prints addresses with the zone kept or left out, joins
 * host and port, and maps between zone text and numeric IPv6 scope ids through the system's
 * interface names.
 */
#include "net/addr.h"

#include <net/if.h>

#include <array>
#include <charconv>

namespace net {

bool IPAddr::isIPv4() const { return ip.is_v4() || (ip.is_v6() && ip.to_v6().is_v4_mapped()); }

std::string IPAddr::toString() const {
  if (ip.is_v4()) return ip.to_v4().to_string();
  // A dual-stack socket reports IPv4 peers mapped into IPv6; people and
  // programs reading the text expect the IPv4 address.
  if (ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_string();
  // Rebuilding from the bytes drops the scope id, so the only zone printed is the one taken from
  // the zone field.
  std::string s = boost::asio::ip::address_v6(ip.to_v6().to_bytes()).to_string();
  if (!zone.empty()) s += "%" + zone;
  return s;
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    // This leaves room for the two brackets, the colon and up to five port digits.
    out.reserve(host.size() + 8);
    out += '[';
    out += host;
    out += ']';
  } else {
    out = host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string zoneOf(const boost::asio::ip::address& a) {
  if (!a.is_v6()) return {};
  auto id = a.to_v6().scope_id();
  if (id == 0) return {};
  char name[IF_NAMESIZE] = {};
  // An index with no interface name falls back to its decimal text.
  if (if_indextoname(static_cast<unsigned>(id), name)) return name;
  return std::to_string(id);
}

unsigned long scopeIDFor(std::string_view zone) {
  if (zone.empty()) return 0;
  unsigned long n = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
  // Only a fully numeric zone is read as a number. "12abc" parses 12 but stops short, so it is
  // looked up as an interface name, and if_nametoindex gives 0 when there is no such interface.
  if (ec == std::errc() && p == zone.data() + zone.size()) return n;
  std::string z(zone);
  return if_nametoindex(z.c_str());
}

boost::asio::ip::address withZone(boost::asio::ip::address a, std::string_view zone) {
  // IPv4 addresses and empty zones pass through unchanged, and an unknown name sets scope 0.
  if (!a.is_v6() || zone.empty()) return a;
  auto v6 = a.to_v6();
  v6.scope_id(scopeIDFor(zone));
  return v6;
}

std::string canonicalIPText(const boost::asio::ip::address& a) {
  namespace ip = boost::asio::ip;
  if (a.is_v4()) return a.to_v4().to_string();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  const auto b = v6.to_bytes();
  std::array<unsigned, 8> groups{};
  // Each group is two bytes, with the high byte first.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  std::size_t bestStart = groups.size(), bestLen = 0;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    // The strict > keeps the first of equal runs, so 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (j - i >= 2 && j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == bestStart) {
      out += "::";
      // This skips the rest of the run. bestStart is below 8 only when bestLen is at least 2.
      i += bestLen - 1;
      continue;
    }
    // No separator is added at the start or right after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    char hex[4];
    // Groups are written in lower-case hex without leading zeros, and four characters hold 0xffff.
    auto end = std::to_chars(hex, hex + sizeof hex, groups[i], 16).ptr;
    out.append(hex, end);
  }
  return out;
}

std::string toString(const boost::asio::ip::address& a) { return IPAddr{a, zoneOf(a)}.toString(); }

std::string toString(const Endpoint& e) { return joinHostPort(toString(e.address()), e.port()); }

}  // namespace net
