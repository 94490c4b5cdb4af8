/*
 * Turns a listen-address string into an endpoint and opens TCP acceptors and UDP sockets on it,
 * retrying on the IPv4 wildcard when opening on the IPv6 wildcard fails. serveTCP ties these
 * together: it opens the listener, wraps each accepted socket as a net::TCPConn for the caller's
 * callback, and runs net::acceptLoop until that returns, then closes the listener.
 */
#include "frontends/listen.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/accept_backoff.h"
#include "net/host_port.h"
#include "transport/resolve_preference.h"

namespace frontends {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

// Only a listener on "::" gets the IPv4 fallback; a specific address never does.
bool isV6Wildcard(const net::Endpoint& e) { return e.address().is_v6() && e.address().is_unspecified(); }

net::Endpoint v4Wildcard(const net::Endpoint& e) { return {asio::ip::address_v4::any(), e.port()}; }

Result<asio::ip::tcp::acceptor> openAcceptor(asio::any_io_executor ex, const asio::ip::tcp::endpoint& ep) {
  asio::ip::tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  // Each step runs only while ec is clear, so the code reported is that of the first step to fail.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  // Clearing v6_only lets the one IPv6 wildcard socket accept IPv4 clients as well.
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  // The address says which entry point of the configuration failed.
  if (ec) return Error::FromCode(ec).wrap("listen tcp " + net::toString(net::toEndpoint(ep)));
  return acc;
}

}  // namespace

Task<Result<net::Endpoint>> resolveListenAddr(std::string text) {
  auto [host, port, err] = net::splitHostPort(text);
  if (err.failed()) co_return err;
  // An empty host, as in ":1080", binds the IPv6 wildcard on that port without any lookup.
  if (host.empty()) co_return net::Endpoint(asio::ip::address_v6::any(), port);
  auto ip = co_await transport::resolveIPAddrWithPreference(host, transport::ResolvePreference::system);
  if (!ip) co_return ip.error();
  // The zone is kept, so a link-local address binds with its scope.
  co_return net::Endpoint(net::withZone(ip->ip, ip->zone), port);
}

Result<asio::ip::tcp::acceptor> listenTCP(asio::any_io_executor ex, const net::Endpoint& addr) {
  auto acc = openAcceptor(ex, net::toTCP(addr));
  // If the fallback fails as well, its error is returned and the first one is dropped.
  if (!acc && isV6Wildcard(addr)) return openAcceptor(ex, net::toTCP(v4Wildcard(addr)));
  return acc;
}

// 4 << 20 is 4 MiB, the size asked for the socket's buffers.
constexpr int udpSocketBuffer = 4 << 20;

Result<std::shared_ptr<net::UDPConn>> listenUDP(asio::any_io_executor ex, const net::Endpoint& addr) {
  auto conn = net::listenUDP(ex, addr);
  if (!conn && isV6Wildcard(addr)) conn = net::listenUDP(ex, v4Wildcard(addr));
  // Applications send datagrams in bursts and they are passed on one at a
  // time: the kernel holds a burst while the tunnel takes it.
  if (conn) net::raiseSocketBuffers((*conn)->nativeHandle(), udpSocketBuffer);
  return conn;
}

Task<Error> serveTCP(net::Endpoint addr, std::function<void(std::shared_ptr<net::TCPConn>)> onConn) {
  auto listener = listenTCP(co_await asio::this_coro::executor, addr);
  if (!listener) co_return listener.error();
  // A named handler, not a lambda kept in this coroutine's frame.
  std::function<void(asio::ip::tcp::socket)> accepted = [&](asio::ip::tcp::socket sock) {
    onConn(net::TCPConn::make(std::move(sock)));
  };
  auto err = co_await net::acceptLoop(*listener, std::move(accepted));
  // The listener is closed whatever error ended the loop.
  listener->close();
  co_return err;
}

}  // namespace frontends
