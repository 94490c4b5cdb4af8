// Address value types shared by every module.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <optional>
#include <string>

namespace net {

// Socket addresses are carried as UDP endpoints whatever the transport: an
// IP address (with IPv6 scope) and a port.
using Endpoint = boost::asio::ip::udp::endpoint;

inline Endpoint toEndpoint(const boost::asio::ip::tcp::endpoint& e) { return {e.address(), e.port()}; }
inline boost::asio::ip::tcp::endpoint toTCP(const Endpoint& e) { return {e.address(), e.port()}; }

// An IP address with its zone text (an IPv6 interface name or number).
struct IPAddr {
  boost::asio::ip::address ip;
  std::string zone;

  bool isIPv4() const;  // 4-byte or IPv4-mapped
  // "1.2.3.4", "fe80::1%eth0"
  std::string toString() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// host:port text with IPv6 hosts in brackets and the zone kept: "1.2.3.4:53",
// "[::1]:443", "[fe80::1%eth0]:80".
std::string joinHostPort(std::string_view host, std::uint16_t port);
std::string toString(const Endpoint& e);
std::string toString(const boost::asio::ip::address& a);

// The text addresses are compared and logged by: dotted decimal for IPv4 and
// IPv4-mapped IPv6, RFC 5952 otherwise, never a zone. Unlike the platform's
// printer (toString), an IPv6 address whose first 96 bits are zero keeps its
// hex groups ("::102:304", not "::1.2.3.4").
std::string canonicalIPText(const boost::asio::ip::address& a);

// The zone of an IPv6 address as text: an interface name where one exists,
// otherwise the number; "" for none.
std::string zoneOf(const boost::asio::ip::address& a);
// The scope number for a zone text (interface name or number); 0 when unknown.
unsigned long scopeIDFor(std::string_view zone);
// The address with the zone applied as its scope (IPv6 only).
boost::asio::ip::address withZone(boost::asio::ip::address a, std::string_view zone);

}  // namespace net
