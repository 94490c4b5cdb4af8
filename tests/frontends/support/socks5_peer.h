// The application's side of SOCKS5, spoken byte by byte on loopback with
// bounded waits: for the server in process and for the client executable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io_runner.h"
#include "net/tcp_conn.h"
#include "net/udp_conn.h"
#include "socks5/codec.h"

namespace testing_support {

// One UDP association as the application sees it.
struct SOCKS5Association {
  std::shared_ptr<net::TCPConn> control;
  std::vector<std::uint8_t> reply;  // the 10-byte reply, or what came of it
  net::Endpoint relay;              // from the reply; unset unless it names IPv4
  std::shared_ptr<net::UDPConn> socket;
};

// A SOCKS5 server on 127.0.0.1:port.
struct SOCKS5Peer {
  using Bytes = std::vector<std::uint8_t>;

  IORunner& io;
  std::uint16_t port;

  std::shared_ptr<net::TCPConn> connect() const;
  void send(net::Conn& c, const Bytes& b) const;
  // Up to n bytes; fewer when the connection ends first.
  Bytes readN(net::Conn& c, std::size_t n) const;
  // Whether the server closes the connection.
  bool closedByServer(net::Conn& c) const;
  // Method selection without authentication; expects it accepted.
  void greet(net::Conn& c) const;
  // Greets, sends CONNECT to dst and returns the 10-byte reply.
  Bytes connectTo(net::Conn& c, const socks5::Address& dst) const;

  // A new connection that greets and asks for UDP ASSOCIATE, with a fresh
  // socket on 127.0.0.1 for the datagrams.
  SOCKS5Association associate() const;
  // The same for the given socket, declaring `declared` in the request as
  // the address the datagrams will come from.
  SOCKS5Association associate(std::shared_ptr<net::UDPConn> socket, const socks5::Address& declared) const;
  // The payload wrapped for dst ("host:port"), sent from `from` to the relay.
  void sendTo(net::UDPConn& from, const SOCKS5Association& a, const std::string& dst, const std::string& payload,
              std::uint8_t frag = 0) const;
  // The next datagram for the application as "source|payload".
  std::string receive(const SOCKS5Association& a) const;
};

}  // namespace testing_support
