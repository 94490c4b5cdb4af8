#include "frontends/tproxy/own_address.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "frontends/tproxy/transparent.h"

namespace tproxy {

namespace asio = boost::asio;

namespace {

// The scope of a link-local address does not make it another host's.
bool sameIP(const asio::ip::address& a, const asio::ip::address& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a == b;
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

bool isHostAddress(const asio::ip::address& ip) {
  if (ip.is_loopback()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (auto* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && ip.is_v4()) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, b.size());
      found = asio::ip::address_v4(b) == ip.to_v4();
    } else if (i->ifa_addr->sa_family == AF_INET6 && ip.is_v6()) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, b.size());
      found = b == ip.to_v6().to_bytes();
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

bool isListenerAddress(const net::Endpoint& dst, const net::Endpoint& listenAddr) {
  if (dst.port() != listenAddr.port()) return false;
  const auto d = unmapped(dst).address();
  const auto l = unmapped(listenAddr).address();
  // Only destinations on the listener's port get as far as asking the
  // system for the host's addresses.
  if (l.is_unspecified()) return isHostAddress(d);
  return sameIP(d, l);
}

}  // namespace tproxy
