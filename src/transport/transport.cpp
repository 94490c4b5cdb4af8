/*
 * Implements the client and server transports' resolve, TCP dial and UDP-listen operations, plus
 * the PUDPConn over a plain UDP socket. Name lookups go through resolveIPAddrWithPreference with
 * the transport's lookups_ group, so lookups abandoned at their deadline stay tracked until
 * stop(). When a SOCKS5 client is set, the server transport hands every TCP dial and UDP
 * association to it. Otherwise it dials directly with its dialer and opens sockets on the
 * configured local address or a wildcard. The process-wide instances are function-local statics at
 * the end.
 */
#include "transport/transport.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/host_port.h"
#include "net/tcp_conn.h"
#include "transport/errors.h"

namespace transport {

namespace asio = boost::asio;

namespace {

// The zone is folded into the address so a link-local IPv6 destination keeps its scope; the port
// is narrowed to 16 bits, as from AddrEx ports or 0.
net::Endpoint endpointOf(const net::IPAddr& a, int port) {
  return net::Endpoint(net::withZone(a.ip, a.zone), static_cast<std::uint16_t>(port));
}

}  // namespace

Task<net::PacketResult> UDPConnPUDPConn::readFromUDP(std::span<std::uint8_t> buf) {
  co_return co_await conn_->readFrom(buf);
}

Task<net::IOResult> UDPConnPUDPConn::writeToUDP(std::span<const std::uint8_t> buf, const AddrEx& to) {
  // A destination known only by name cannot be sent on a plain socket; nothing is resolved here,
  // and zero bytes are reported with noDestinationAddress.
  if (!to.IPAddr) co_return net::IOResult{0, errorOf(Errc::noDestinationAddress)};
  co_return co_await conn_->writeTo(buf, endpointOf(*to.IPAddr, to.Port));
}

Task<Result<std::shared_ptr<net::Conn>>> dialTCP(const net::Dialer& d, net::Endpoint addr) {
  auto c = co_await d.dial(net::toTCP(addr));
  if (!c) co_return c.error();
  // The dialed TCP connection is handed out as the general net::Conn; a dial error passes through
  // unchanged.
  co_return std::shared_ptr<net::Conn>(std::move(*c));
}

Task<Result<net::IPAddr>> ClientTransport::resolveIPAddr(std::string host) const {
  // Passing &lookups_ lets a lookup abandoned at its deadline keep running under the group, so
  // stop() can wait for it.
  co_return co_await resolveIPAddrWithPreference(std::move(host), resolvePreference, &lookups_);
}

Task<Result<std::shared_ptr<net::Conn>>> ClientTransport::dialTCP(net::Endpoint addr) const {
  co_return co_await transport::dialTCP(dialer, addr);
}

Task<Result<std::shared_ptr<net::UDPConn>>> ClientTransport::listenUDP() const {
  auto ex = co_await asio::this_coro::executor;
  auto s = net::listenUDP(ex, net::Endpoint(asio::ip::address_v6::any(), 0));
  // The IPv4 wildcard is tried only when the IPv6 wildcard socket cannot be opened.
  if (!s) s = net::listenUDP(ex, net::Endpoint(asio::ip::address_v4::any(), 0));
  co_return s;
}

Task<ResolveResult> ServerTransport::resolveIPAddr(std::string host) const {
  auto [ip, zone] = net::parseIPZone(host);
  // A literal such as "fe80::1%eth0" returns at once with isDomain false and no lookup.
  if (ip) co_return ResolveResult{net::IPAddr{net::withZone(*ip, zone), zone}, false, {}};
  auto r = co_await resolveIPAddrWithPreference(std::move(host), resolvePreference, &lookups_);
  // A failed lookup still reports isDomain true, with the error and no address.
  if (!r) co_return ResolveResult{std::nullopt, true, r.error()};
  co_return ResolveResult{*r, true, {}};
}

Task<Result<std::shared_ptr<net::Conn>>> ServerTransport::dialTCP(AddrEx to) const {
  if (socks5Client) {
    // The destination goes to the SOCKS5 server as given, domain included, so it needs no local
    // resolution.
    auto c = co_await socks5Client->dialTCP(to);
    if (!c) co_return c.error();
    co_return std::shared_ptr<net::Conn>(std::move(*c));
  }
  // A direct dial needs a resolved address.
  if (!to.IPAddr) co_return errorOf(Errc::noDestinationAddress);
  co_return co_await transport::dialTCP(dialer, endpointOf(*to.IPAddr, to.Port));
}

Task<Result<std::shared_ptr<PUDPConn>>> ServerTransport::listenUDP() const {
  if (socks5Client) {
    auto u = co_await socks5Client->listenUDP();
    if (!u) co_return u.error();
    co_return std::shared_ptr<PUDPConn>(std::move(*u));
  }
  auto ex = co_await asio::this_coro::executor;
  Result<std::shared_ptr<net::UDPConn>> s = localUDPAddr
                                                ? net::listenUDP(ex, endpointOf(*localUDPAddr, 0))
                                                : net::listenUDP(ex, net::Endpoint(asio::ip::address_v6::any(), 0));
  // The IPv4 fallback applies only to the wildcard; a failure on a configured localUDPAddr is
  // returned as it is.
  if (!s && !localUDPAddr) s = net::listenUDP(ex, net::Endpoint(asio::ip::address_v4::any(), 0));
  if (!s) co_return s.error();
  if (bindUDPSocket) {
    // The hook runs on the raw descriptor after the socket is open; on failure the socket is
    // closed before the error is returned.
    if (auto err = bindUDPSocket((*s)->nativeHandle()); err.failed()) {
      (*s)->close();
      co_return err;
    }
  }
  co_return std::shared_ptr<PUDPConn>(std::make_shared<UDPConnPUDPConn>(*s));
}

}  // namespace transport

// A function-local static is constructed on the first call, and C++ makes that first
// initialisation thread-safe.
transport::ClientTransport& processClientTransport() {
  static transport::ClientTransport t;
  return t;
}

transport::ServerTransport& processServerTransport() {
  static transport::ServerTransport t;
  return t;
}
