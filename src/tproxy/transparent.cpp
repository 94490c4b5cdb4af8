/*
 * Opens TCP listening sockets with the transparent option set, so they can accept connections
 * diverted to addresses the host does not own, and turns IPv4-mapped IPv6 endpoints back into
 * plain IPv4. listenTransparentTCP tries the requested address first and retries on the IPv4
 * wildcard only when the host cannot open an IPv6 socket at all.
 */
#include "tproxy/transparent.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/ip/v6_only.hpp>

namespace tproxy {

namespace asio = boost::asio;
using base::Error;
using base::Result;

net::Endpoint unmapped(const net::Endpoint& e) {
  const auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), e.port()};
  }
  return e;
}

Error setTransparent(int fd, bool v6) {
  const int on = 1;
  const int rc = v6 ? ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on)
                    : ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
  // errno is read straight after the failing call, before another call can overwrite it.
  if (rc != 0) return Error::FromCode(std::error_code(errno, std::system_category()));
  return {};
}

namespace {

Result<asio::ip::tcp::acceptor> openAcceptor(asio::any_io_executor ex, const asio::ip::tcp::endpoint& ep) {
  asio::ip::tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return Error::FromCode(ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  // Only the IPv6 wildcard clears v6_only, so one socket takes both families. The check on ec
  // keeps an earlier reuse_address failure from being overwritten.
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
  if (ec) return Error::FromCode(ec);
  // Set before bind, so that the bind and the accepted connections are already transparent.
  if (Error err = setTransparent(acc.native_handle(), ep.address().is_v6())) return err;
  acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::FromCode(ec);
  return acc;
}

}  // namespace

Result<asio::ip::tcp::acceptor> listenTransparentTCP(asio::any_io_executor ex, const net::Endpoint& addr) {
  auto acc = openAcceptor(ex, net::toTcp(addr));
  if (!acc && addr.address().is_v6() && addr.address().is_unspecified()) {
    // Only a missing IPv6 stack falls back: a refused transparent option
    // must reach the caller as it is.
    boost::system::error_code ec;
    asio::ip::tcp::acceptor probe(ex);
    probe.open(asio::ip::tcp::v6(), ec);
    // When the probe opens, IPv6 works and the first error is returned unchanged.
    if (ec) return openAcceptor(ex, {asio::ip::address_v4::any(), addr.port()});
  }
  return acc;
}

}  // namespace tproxy
