// A SOCKS5 server on loopback in front of a tunnel stand-in, with the
// callbacks written to an event log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frontends/socks5/server.h"
#include "io_runner.h"
#include "loopback_servers.h"
#include "loopback_tunnel.h"
#include "net/tcp_conn.h"
#include "rule_engine.h"
#include "socks5_peer.h"

namespace socks5_test {

using Bytes = std::vector<std::uint8_t>;

// An engine for the given rule lines (testing_support::ruleEngine), in a
// file of its own.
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

class SOCKS5Test : public ::testing::Test {
 protected:
  // Starts the server; returns its port.
  std::uint16_t start(Options o = {});

  // The application's side, on the started server.
  testing_support::SOCKS5Peer peer() { return {io, port}; }
  std::shared_ptr<net::TCPConn> connect() { return peer().connect(); }
  void send(net::Conn& c, const Bytes& b) { peer().send(c, b); }
  Bytes readN(net::Conn& c, std::size_t n) { return peer().readN(c, n); }
  bool closedByServer(net::Conn& c) { return peer().closedByServer(c); }
  void greet(net::Conn& c) { peer().greet(c); }
  Bytes connectTo(net::Conn& c, const socks5::Address& dst) { return peer().connectTo(c, dst); }

  testing_support::IORunner io;
  std::shared_ptr<testing_support::LoopbackTunnel> tunnel = std::make_shared<testing_support::LoopbackTunnel>();
  transport::ClientTransport transport;
  std::shared_ptr<testing_support::EventLog> log = std::make_shared<testing_support::EventLog>();
  std::shared_ptr<socks5::Server> server;
  std::uint16_t port = 0;
};

inline Bytes replyWith(std::uint8_t rep) { return socks5::encodeReply(rep, {}); }

}  // namespace socks5_test
