/*
 * Starts the fixture's SOCKS5 server for one test. It builds the server options from the test's
 * choices, turns every callback into a line in the shared event log, and serves on a fresh
 * loopback port until the port accepts connections.
 */
#include "socks5_fixture.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/host_port.h"

namespace socks5_test {

namespace asio = boost::asio;
using base::Error;
using namespace socks5;

std::shared_ptr<acl::Engine> ruleEngine(const std::string& rules) {
  // The counter gives each engine its own rules file, e.g. rules-1.acl and then rules-2.acl, so
  // engines in one process don't overwrite each other's rules.
  static std::atomic<int> n{0};
  return testing_support::ruleEngine(rules, testing_support::tempPath("rules-" + std::to_string(++n) + ".acl"));
}

std::string describe(const Error& e) {
  // End of stream is logged as "EOF" so that tests can compare it as a fixed string.
  if (e == base::eof()) return "EOF";
  return e.text();
}

namespace {
base::Task<void> serve(std::shared_ptr<Server> s) { co_await s->listenAndServe(); }
}  // namespace

std::uint16_t SOCKS5Test::start(Options o) {
  // A fresh port on each call lets loops start a new server for each case.
  port = testing_support::freePort();
  ServerOptions so;
  so.client = tunnel;
  so.transport = &transport;
  so.listenAddr = o.host + ":" + std::to_string(port);
  // Only one fixed user and password pass; anything else, including a case difference, fails.
  if (o.auth) so.authFunc = [](const std::string& u, const std::string& p) { return u == "alice" && p == "Secret"; };
  so.tcpTimeout = o.timeout;
  so.aclEngine = o.engine;
  so.disableUDP = o.disableUDP;
  auto l = log;
  so.events.tcpRequest = [l](const net::Endpoint&, const std::string& dst, acl::Action a, const std::string& arg) {
    // The action is logged as its integer, and the argument (e.g. a hijack address) only when it
    // is not empty.
    l->add("tcp req " + dst + " " + std::to_string(static_cast<int>(a)) + (arg.empty() ? "" : " " + arg));
  };
  so.events.tcpError = [l](const net::Endpoint&, const std::string& dst, const Error& e) {
    l->add("tcp end " + dst + " " + describe(e));
  };
  so.events.udpAssociate = [l](const net::Endpoint&) { l->add("udp assoc"); };
  so.events.udpError = [l](const net::Endpoint&, const Error& e) { l->add("udp end " + describe(e)); };
  auto s = io.run(NewServer(std::move(so)));
  EXPECT_TRUE(s.ok()) << s.error().text();
  server = *s;
  asio::co_spawn(io.context(), serve(server), asio::detached);
  // Blocks until a TCP connect succeeds, so tests never connect before the server accepts.
  EXPECT_TRUE(testing_support::waitTCPListening(port));
  return port;
}

}  // namespace socks5_test
