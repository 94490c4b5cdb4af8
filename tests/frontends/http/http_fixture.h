// The HTTP proxy on loopback in front of a tunnel stand-in, with its two
// callbacks written to an event log ("req <addr> <action>[ <arg>]" and
// "err <addr> <error>"), a certificate for localhost, hijacked.test and
// 127.0.0.1, and the application's side as raw HTTP.
#pragma once

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <string>

#include "frontends/http/proxy.h"
#include "io_runner.h"
#include "loopback_servers.h"
#include "loopback_tunnel.h"
#include "net/tcp_conn.h"
#include "origin.h"
#include "rule_engine.h"
#include "temp_dir.h"

namespace http_test {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

using testing_support::ruleEngine;

// One application connection, spoken raw, each wait bounded.
class RawConn {
 public:
  RawConn(testing_support::IORunner& io, std::uint16_t port);
  void send(const std::string& bytes);
  // The next response; status 0 (result_int) when none came.
  Response read();
  // The head of the next response, for one that has no body of its own
  // (CONNECT's 200).
  Response readHead();
  // Whether the proxy ends the connection (rather than leaving it open).
  bool closedByServer();
  // Whether the proxy ends the connection with a reset; what comes first is
  // dropped.
  bool resetByServer();
  // Waits until what came holds marker; it stays there for read().
  bool receives(const std::string& marker);

 private:
  testing_support::IORunner& io_;
  std::shared_ptr<net::TCPConn> conn_;
  boost::beast::flat_buffer buf_;
};

struct Options {
  bool auth = false;  // user "alice", password "Secret"
  base::Duration idleTimeout{};
  std::shared_ptr<const acl::Engine> engine{};
  bool tls = false;
  base::Duration requestHeadTimeout = http::defaultRequestHeadTimeout;
};

class HTTPProxyTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Starts the proxy on a free port; returns that port.
  std::uint16_t start(Options o = {});
  // curl's option for this proxy, over TLS when it was started so.
  std::string proxyOption() const;
  // curl with a time limit and the given arguments (no single quotes).
  testing_support::ShellResult curl(const std::string& args) const;
  RawConn raw() { return RawConn(io, port); }
  std::string file(const std::string& name) const { return dir.file(name); }

  testing_support::TempDir dir;
  testing_support::IORunner io;
  std::shared_ptr<testing_support::LoopbackTunnel> tunnel = std::make_shared<testing_support::LoopbackTunnel>();
  transport::ClientTransport transport;
  std::shared_ptr<testing_support::EventLog> log = std::make_shared<testing_support::EventLog>();
  std::shared_ptr<http::ProxyHandler> handler;
  std::uint16_t port = 0;
  bool tls = false;
  base::Duration requestHeadTimeout = http::defaultRequestHeadTimeout;
};

// The hex SHA-256 of a file, by the system's tool.
std::string sha256File(const std::string& path);

std::string describe(const base::Error& e);

}  // namespace http_test
