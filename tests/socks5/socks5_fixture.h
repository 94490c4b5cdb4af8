// A SOCKS5 server on loopback in front of a tunnel stand-in, with the
// callbacks written to an event log, and a client that speaks the protocol
// byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "io_runner.h"
#include "loopback_servers.h"
#include "loopback_tunnel.h"
#include "net/tcp_conn.h"
#include "socks5/server.h"

namespace socks5_test {

using Bytes = std::vector<std::uint8_t>;

// An engine for the given rule lines. Every name resolves to 127.0.0.1
// except "unresolvable.test", which fails with "no such host".
std::shared_ptr<acl::Engine> ruleEngine(const std::string& rules);

// One name for each verdict.
inline constexpr const char* verdictRules =
    "block domain blocked.test\n"
    "direct domain unresolvable.test\n"
    "direct domain direct.test\n"
    "hijack domain hijacked.test 127.0.0.1\n";

struct Options {
  bool auth = false;  // user "alice", password "Secret"
  base::Duration timeout{};
  std::shared_ptr<const acl::Engine> engine{};
  bool disableUDP = false;
  std::string host = "127.0.0.1";  // listen host; "" for every address
};

std::string describe(const base::Error& e);

class Socks5Test : public ::testing::Test {
 protected:
  // Starts the server; returns its port.
  std::uint16_t start(Options o = {});

  std::shared_ptr<net::TcpConn> connect();
  void send(net::Conn& c, const Bytes& b);
  // Up to n bytes; fewer when the connection ends first (bounded wait).
  Bytes readN(net::Conn& c, std::size_t n);
  // Whether the server closes the connection (bounded wait).
  bool closedByServer(net::Conn& c);
  // Method selection without authentication; expects it accepted.
  void greet(net::Conn& c);
  // CONNECT to dst; returns the 10-byte reply.
  Bytes connectTo(net::Conn& c, const socks5::Address& dst);

  testing_support::IoRunner io;
  std::shared_ptr<testing_support::LoopbackTunnel> tunnel = std::make_shared<testing_support::LoopbackTunnel>();
  transport::ClientTransport transport;
  std::shared_ptr<testing_support::EventLog> log = std::make_shared<testing_support::EventLog>();
  std::shared_ptr<socks5::Server> server;
  std::uint16_t port = 0;
};

inline Bytes replyWith(std::uint8_t rep) { return socks5::encodeReply(rep, {}); }

}  // namespace socks5_test
