// Sockets for connections and datagrams that the packet filter diverted
// without rewriting their addresses: they accept traffic for addresses that
// are not the host's own, which needs network-administration privilege.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "net/addr.h"

namespace tproxy {

// Diverted traffic reaches a dual-stack socket with IPv4 addresses in their
// mapped IPv6 form; the tunnel and the callbacks get them as plain IPv4.
net::Endpoint unmapped(const net::Endpoint& e);

// Sets the transparent option of the socket's family (IP_TRANSPARENT, or
// IPV6_TRANSPARENT, which covers mapped IPv4 as well).
base::Error setTransparent(int fd, bool v6);

// A listening TCP socket with address reuse and the transparent option. On
// the IPv6 wildcard it accepts IPv4 too; where IPv6 is unavailable it falls
// back to the IPv4 wildcard.
base::Result<boost::asio::ip::tcp::acceptor> listenTransparentTCP(boost::asio::any_io_executor ex,
                                                                  const net::Endpoint& addr);

// One datagram of a socket with the original-destination option.
struct Datagram {
  std::size_t n = 0;
  net::Endpoint src;
  std::optional<net::Endpoint> dst;  // absent when the kernel did not say
};

// One non-blocking receive into buf; nothing when no datagram is waiting.
base::Result<std::optional<Datagram>> receiveDiverted(int fd, std::vector<std::uint8_t>& buf);

}  // namespace tproxy
