#include "net/addr.h"

#include <net/if.h>

#include <charconv>

namespace net {

bool IPAddr::isIPv4() const { return ip.is_v4() || (ip.is_v6() && ip.to_v6().is_v4_mapped()); }

std::string IPAddr::toString() const {
  if (ip.is_v4()) return ip.to_v4().to_string();
  std::string s = boost::asio::ip::address_v6(ip.to_v6().to_bytes()).to_string();
  if (!zone.empty()) s += "%" + zone;
  return s;
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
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
  if (if_indextoname(static_cast<unsigned>(id), name)) return name;
  return std::to_string(id);
}

unsigned long scopeIdFor(std::string_view zone) {
  if (zone.empty()) return 0;
  unsigned long n = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
  if (ec == std::errc() && p == zone.data() + zone.size()) return n;
  std::string z(zone);
  return if_nametoindex(z.c_str());
}

boost::asio::ip::address withZone(boost::asio::ip::address a, std::string_view zone) {
  if (!a.is_v6() || zone.empty()) return a;
  auto v6 = a.to_v6();
  v6.scope_id(scopeIdFor(zone));
  return v6;
}

std::string toString(const boost::asio::ip::address& a) { return IPAddr{a, zoneOf(a)}.toString(); }

std::string toString(const Endpoint& e) { return joinHostPort(toString(e.address()), e.port()); }

}  // namespace net
