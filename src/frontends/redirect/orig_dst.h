// The destination a connection had before the packet filter's NAT redirect
// rewrote it, as the kernel's connection tracking recorded it.
#pragma once

#include <array>
#include <cstdint>

#include "base/result.h"
#include "net/addr.h"
#include "net/tcp_conn.h"

namespace redirect {

// The kernel's IPv4 and IPv6 socket-address layout, as the
// original-destination query fills it.
struct SockAddr {
  std::uint16_t family;               // host byte order: AF_INET or AF_INET6
  std::array<std::uint8_t, 2> port;   // network byte order
  std::array<std::uint8_t, 24> data;  // IPv4 address first; IPv6: flow info, address, scope
};
static_assert(sizeof(SockAddr) == 28);

// Asks the IPv6 table first, then the IPv4 one; the second failure's system
// error is returned.
base::Result<SockAddr> getOrigDst(int fd);

// The record as a socket address; "unknown address family" for a family
// other than IPv4 and IPv6.
base::Result<net::Endpoint> toEndpoint(const SockAddr& sa);

// getOrigDst on the connection's descriptor, as a socket address.
base::Result<net::Endpoint> getDestAddr(net::TCPConn& conn);

}  // namespace redirect
