// What every local entry point does before it serves: resolve its listen
// address once, then open a TCP listener or a UDP socket on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "net/addr.h"
#include "net/tcp_conn.h"
#include "net/udp_conn.h"

namespace frontends {

// "host:port" to a socket address. An empty host means every local address
// (the IPv6 wildcard, which also accepts IPv4); a name is looked up now
// through processResolver().
base::Task<base::Result<net::Endpoint>> resolveListenAddr(std::string text);

// A listening TCP socket with address reuse. On the IPv6 wildcard it accepts
// IPv4 too; where IPv6 is unavailable it falls back to the IPv4 wildcard.
base::Result<boost::asio::ip::tcp::acceptor> listenTCP(boost::asio::any_io_executor ex, const net::Endpoint& addr);

// A UDP socket bound to addr, with the same wildcard rules as listenTCP.
base::Result<std::shared_ptr<net::UDPConn>> listenUDP(boost::asio::any_io_executor ex, const net::Endpoint& addr);

// Listens on addr and hands every accepted connection to onConn, which must
// not wait. Returns only with the listen error or the first accept error
// that is not temporary (the listener is then closed); after a temporary one
// (out of descriptors or memory) it waits and accepts again.
base::Task<base::Error> serveTCP(net::Endpoint addr, std::function<void(std::shared_ptr<net::TCPConn>)> onConn);

}  // namespace frontends
