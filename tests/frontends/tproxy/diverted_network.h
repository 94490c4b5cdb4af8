// Two network namespaces made for one test and removed with it: the
// application's, and the proxy's, which the application's default routes
// lead to. In the proxy's namespace the packet filter diverts traffic for
// addresses that exist nowhere to local ports:
//
//   app  vA 192.0.2.2 fd7a:7470::2  <->  vP 192.0.2.1 fd7a:7470::1  proxy
//
// TPROXY marks the packets it diverts, and the mark routes them to the local
// table, so the diverted sockets see the original destination unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app_socket.h"
#include "in_namespace.h"
#include "io_runner.h"
#include "loopback_servers.h"

namespace testing_support {

class DivertedNetwork {
 public:
  DivertedNetwork();
  ~DivertedNetwork();
  DivertedNetwork(const DivertedNetwork&) = delete;
  DivertedNetwork& operator=(const DivertedNetwork&) = delete;

  bool ok() const { return ok_; }
  const std::string& appNS() const { return app_; }
  const std::string& proxyNS() const { return proxy_; }

  // Which traffic a diversion takes: what arrives from the application's
  // link, or what arrives on any interface, the router's own traffic from
  // the server included (a rule set without an input-interface match).
  enum class From { app, anywhere };

  // Diverts TCP or UDP ("tcp", "udp") to port dport (0: every port), for
  // both families, with TPROXY to the local port.
  bool tproxy(const std::string& proto, std::uint16_t dport, std::uint16_t localPort, From from = From::app) const;
  // NAT REDIRECT of TCP to dport (0: every port), for both families, to the
  // local port.
  bool redirect(std::uint16_t dport, std::uint16_t localPort, From from = From::app) const;

  // Adds an address (CIDR text) to the proxy's loopback interface.
  bool addProxyAddress(const std::string& cidr) const;
  // Removes one that addProxyAddress added.
  bool removeProxyAddress(const std::string& cidr) const;

  // Waits (bounded) until a socket listens on the TCP port or is bound to
  // the UDP port ("tcp", "udp") in the proxy's namespace.
  bool waitBound(const std::string& proto, std::uint16_t port) const;
  // Waits (bounded) until at least n connections wait in the accept queue
  // of the TCP listener on the port in the proxy's namespace.
  bool waitAcceptQueue(std::uint16_t port, unsigned n) const;

  // An IPv4 socket of the application's namespace (SOCK_STREAM or
  // SOCK_DGRAM) whose blocking calls give up after the limit.
  AppSocket appSocket(int type, std::chrono::seconds limit) const;
  // A TCP connection from the application's namespace to ip:port; not valid
  // when connecting fails or takes longer than the limit, which then bounds
  // every blocking call on it.
  AppSocket connectFromApp(const std::string& ip, std::uint16_t port, std::chrono::seconds limit) const;

  // A shell command run in the application's namespace; it may hold no
  // quotes.
  ShellResult inApp(const std::string& cmd, std::chrono::seconds limit = std::chrono::seconds(30)) const;

 private:
  // Appends the rule to PREROUTING of the table, for both families.
  bool divert(const std::string& table, const std::string& proto, std::uint16_t dport, From from,
              const std::vector<std::string>& target) const;

  bool ok_ = false;
  std::string app_, proxy_;
};

}  // namespace testing_support
