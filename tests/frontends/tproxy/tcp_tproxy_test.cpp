#include "frontends/tproxy/tcp_tproxy.h"

#include "frontends/tproxy/own_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "transparent_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The application's own address and port on a connection, as the callbacks
// report its source.
std::string sourceOf(const AppSocket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

class TCPTProxyTest : public TransparentTest {
 protected:
  void start(base::Duration timeout = {}) {
    auto t = io->run(tproxy::NewTCPTProxy({tunnel, ":" + std::to_string(port), timeout, {onConn(), onError()}}));
    ASSERT_TRUE(t.ok()) << t.error().text();
    serve(*t);
    ASSERT_TRUE(net->waitBound("tcp", port)) << serveLog->events().size();
    ASSERT_TRUE(net->tproxy("tcp", 443, port));
  }
};

// The application reaches an address that exists nowhere; the listener sees
// it as its own local address and asks the tunnel for exactly that.
TEST_F(TCPTProxyTest, DivertedConnectionReachesTheTunnelAsItsOriginalDestination) {
  start();
  struct Case {
    std::string url, dialed, src, dst;
  };
  const Case cases[] = {
      {"http://203.0.113.5:443/", "203.0.113.5:443", "192.0.2.2:", "203.0.113.5:443"},
      {"http://[2001:db8::1]:443/", "[2001:db8::1]:443", "[fd7a:7470::2]:", "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    expectFetchThroughTunnel(c.url, c.dialed, c.src, c.dst);
    if (HasFatalFailure()) return;
    const auto ev = log->events();
    EXPECT_EQ(ev[1].rfind("end " + c.src, 0), 0u) << ev[1];
  }
  EXPECT_TRUE(serveLog->events().empty());
}

// Connections for this host itself, in either family: to the listener,
// which nothing diverted, and to any other port of the host's addresses,
// those added after the listener started included. Each is closed before
// the tunnel or the callbacks hear of it: carried, it would come back.
TEST_F(TCPTProxyTest, ConnectionToThisHostIsClosedUnheard) {
  start();
  ASSERT_TRUE(net->addProxyAddress("198.18.0.1/32"));
  ASSERT_TRUE(net->addProxyAddress("fd7a:7471::1/128"));
  const std::string listener = std::to_string(port);
  expectClosedUnheard({"http://192.0.2.1:" + listener + "/", "http://[fd7a:7470::1]:" + listener + "/",
                       "http://192.0.2.1:443/", "http://[fd7a:7470::1]:443/", "http://198.18.0.1:443/",
                       "http://[fd7a:7471::1]:443/"});
}

// The listener itself closes the application's connection: its read ends
// within the socket's own limit of 10 seconds, with no help from the
// application.
TEST_F(TCPTProxyTest, RefusedDestinationIsReportedOnceAndClosesTheConnection) {
  start();
  tunnel->failDials = base::Error::New("connection rejected: blocked by server");
  const auto app = net->connectFromApp("203.0.113.5", 443, 10s);
  ASSERT_TRUE(app.valid());
  const auto r = readToEnd(app);
  EXPECT_TRUE(r.end == StreamEnd::eof || r.end == StreamEnd::reset) << toString(r.end);
  EXPECT_EQ(r.bytes, "");
  ASSERT_TRUE(log->waitForCount(2));
  auto ev = log->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], "conn " + sourceOf(app) + " 203.0.113.5:443");
  EXPECT_EQ(ev[1], "end " + sourceOf(app) + " 203.0.113.5:443 connection rejected: blocked by server");
}

// Two connections under a 2-second idle limit: the silent one ends with the
// time-out; the other, whose application sends a little every quarter of a
// second for three times the limit, is still carried and gets its answer.
TEST_F(TCPTProxyTest, IdleTimeoutEndsOnlyTheConnectionThatCarriesNothing) {
  start(2s);
  const auto silent = net->connectFromApp("203.0.113.5", 443, 20s);
  const auto busy = net->connectFromApp("203.0.113.5", 443, 20s);
  ASSERT_TRUE(silent.valid() && busy.valid());
  // The far side answers once the request's header ends.
  ASSERT_TRUE(busy.sendAll("GET / HTTP/1.1\r\nHost: 203.0.113.5\r\n"));
  for (int i = 0; i < 24; ++i) {
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(busy.sendAll("X-Wait: " + std::to_string(i) + "\r\n"));
  }

  const auto silentEnd = readToEnd(silent);
  EXPECT_TRUE(silentEnd.end == StreamEnd::eof || silentEnd.end == StreamEnd::reset) << toString(silentEnd.end);
  const std::string timedOut = "end " + sourceOf(silent) + " 203.0.113.5:443 timeout";
  EXPECT_TRUE(log->waitFor([&](const auto& ev) { return std::find(ev.begin(), ev.end(), timedOut) != ev.end(); }))
      << testing::PrintToString(log->events());

  // Had the limit ended it, the application would have met a reset instead.
  ASSERT_TRUE(busy.sendAll("\r\n"));
  const auto answer = readToEnd(busy);
  EXPECT_NE(answer.bytes.find("served by the far side"), std::string::npos) << answer.bytes;
}

// A destination that resets the connection after the application has
// finished sending: the application sees the reset, not an end of stream
// that would pass the cut transfer off as a complete one.
TEST_F(TCPTProxyTest, ResetAfterTheApplicationsHalfCloseReachesItAsAReset) {
  {
    InNamespace ns(net->proxyNS());
    ASSERT_TRUE(ns.entered);
    // Sends its bytes, reads to the end the application passed on, resets.
    const auto cutting = startCuttingServer(*io, 100000);
    tunnel = std::make_shared<MappedTunnel>("127.0.0.1:" + std::to_string(cutting), "127.0.0.1:9");
  }
  start();
  const auto app = net->connectFromApp("203.0.113.5", 443, 20s);
  ASSERT_TRUE(app.valid());
  ASSERT_EQ(::shutdown(app.fd(), SHUT_WR), 0);
  const auto r = readToEnd(app);
  EXPECT_EQ(r.end, StreamEnd::reset) << "after " << r.bytes.size() << " bytes";
  ASSERT_TRUE(log->waitForCount(2));
  EXPECT_EQ(log->events()[1].rfind("end " + sourceOf(app) + " 203.0.113.5:443 ", 0), 0u) << log->events()[1];
}

// The host's addresses as they are when asked: the loopback ranges, every
// interface's addresses in either form, not one removed meanwhile; and the
// broadcast addresses of its IPv4 networks.
TEST_F(TransparentTest, HostAddressesFollowTheInterfaces) {
  InNamespace ns(net->proxyNS());
  ASSERT_TRUE(ns.entered);
  tproxy::HostAddresses host;
  auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  struct Case {
    const char* ip;
    bool own, broadcast;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false},          {"127.9.9.9", true, false},
      {"::ffff:127.0.0.2", true, false},   {"::1", true, false},
      {"192.0.2.1", true, false},          {"::ffff:192.0.2.1", true, false},
      {"fd7a:7470::1", true, false},       {"192.0.2.2", false, false},
      {"203.0.113.5", false, false},       {"2001:db8::1", false, false},
      {"0.0.0.0", false, false},           {"192.0.2.255", false, true},
      {"::ffff:192.0.2.255", false, true}, {"255.255.255.255", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host.contains(ip(c.ip)), c.own) << c.ip;
    EXPECT_EQ(host.isBroadcast(ip(c.ip)), c.broadcast) << c.ip;
  }
  const auto linkLocal = boost::asio::ip::make_address_v6("fe80::1");
  ASSERT_TRUE(runProgram({"ip", "-n", net->proxyNS(), "addr", "add", "fe80::1/64", "dev", "vP", "nodad"}));
  EXPECT_TRUE(host.contains(boost::asio::ip::address_v6(linkLocal.to_bytes(), 12345)));

  ASSERT_TRUE(net->addProxyAddress("198.18.0.1/16"));
  EXPECT_TRUE(host.contains(ip("198.18.0.1")));
  EXPECT_TRUE(host.isBroadcast(ip("198.18.255.255")));
  ASSERT_TRUE(net->removeProxyAddress("198.18.0.1/16"));
  EXPECT_FALSE(host.contains(ip("198.18.0.1")));
  EXPECT_FALSE(host.isBroadcast(ip("198.18.255.255")));
  // An interface may name a broadcast address of its own as well.
  ASSERT_TRUE(
      runProgram({"ip", "-n", net->proxyNS(), "addr", "add", "198.19.0.1/24", "brd", "198.19.0.100", "dev", "vP"}));
  EXPECT_TRUE(host.isBroadcast(ip("198.19.0.100")));
  EXPECT_TRUE(host.isBroadcast(ip("198.19.0.255")));
}

}  // namespace
