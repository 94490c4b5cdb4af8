/*
 * Opens direct TCP connections, each bounded by dialTimeout. UDP sockets are bound to the IPv6
 * wildcard address with port zero, so the system picks the port.
 */
#include "socks5/direct_transport.h"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>

#include "frontend/listen.h"
#include "net/tcp_conn.h"

namespace socks5 {

namespace asio = boost::asio;

base::Task<base::Result<std::shared_ptr<net::Conn>>> DirectTransport::DialTCP(net::Endpoint addr) const {
  auto c = co_await net::dialTcp(net::toTcp(addr), dialTimeout);
  if (!c) co_return c.error();
  co_return std::shared_ptr<net::Conn>(*c);
}

base::Task<base::Result<std::shared_ptr<net::UdpConn>>> DirectTransport::ListenUDP() const {
  co_return frontend::listenUDP(co_await asio::this_coro::executor, net::Endpoint(asio::ip::address_v6::any(), 0));
}

}  // namespace socks5
