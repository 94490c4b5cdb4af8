// The emulated-TCP carrier between two network namespaces: raw sockets, the
// silenced kernel connection and the packet-filter rules, for real.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

#include "conns/faketcp/tcp_conn.h"
#include "netns_pair.h"

namespace conns_test {
namespace {

namespace asio = boost::asio;
using base::Task;
using faketcp::TCPConn;
using namespace std::chrono_literals;
using testing_support::InNamespace;
using testing_support::NamespaceLoop;
using testing_support::NamespacePair;

const auto serverIP = asio::ip::make_address("10.77.0.2");

std::vector<std::string> ruleCheck(const std::string& cmd, std::vector<std::string> args) {
  std::vector<std::string> v{cmd, "-w", "-t", "filter", "-C", "OUTPUT"};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::vector<std::string> clientRule(std::uint16_t port) {
  return {"-m", "ttl", "--ttl-eq", "1", "-p", "tcp", "-d", "10.77.0.2", "--dport", std::to_string(port), "-j", "DROP"};
}

std::vector<std::string> serverRule(const char* match, const char* eq, std::uint16_t port) {
  return {"-m", match, eq, "1", "-p", "tcp", "--sport", std::to_string(port), "-j", "DROP"};
}

// Sends until one datagram arrives: the server delivers nothing before its
// accept loop has taken the kernel connection.
Task<net::PacketResult> sendUntilReceived(std::shared_ptr<TCPConn> from, net::Endpoint to, std::shared_ptr<TCPConn> at,
                                          std::string text, std::vector<std::uint8_t>& buf) {
  for (int i = 0; i < 100; ++i) {
    auto w = co_await from->writeTo({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, to);
    if (w.err.failed()) co_return net::PacketResult{0, {}, w.err};
    at->setReadDeadline(base::Clock::now() + 200ms);
    auto r = co_await at->readFrom(buf);
    if (r.err.ok()) co_return r;
  }
  co_return net::PacketResult{0, {}, base::timeout()};
}

Task<net::Error> closeHere(std::shared_ptr<TCPConn> c) { co_return c->close(); }

// Close reports its result and has removed its rules only when it runs on
// the connection's strand.
Task<net::Error> closeConn(std::shared_ptr<TCPConn> c) {
  auto strand = c->strand();
  co_return co_await asio::co_spawn(strand, closeHere(std::move(c)), asio::use_awaitable);
}

class FakeTCPNamespaces : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces, raw sockets and iptables";
    ASSERT_TRUE(ns.ready);
  }
  NamespacePair ns;
};

TEST_F(FakeTCPNamespaces, CarriesDatagramsBothWaysAndRemovesOnlyItsOwnRules) {
  NamespaceLoop client(ns.a), server(ns.b);
  // A rule of the IPv6 family that was there before must survive the close.
  ASSERT_TRUE(NamespacePair::in(ns.b, {"ip6tables", "-w", "-A", "OUTPUT", "-m", "hl", "--hl-eq", "1", "-p", "tcp",
                                       "--sport", "36712", "-j", "DROP"}));

  auto l = server.run(faketcp::Listen(net::Endpoint(serverIP, 36712)));
  ASSERT_TRUE(l) << l.error().text();
  auto srv = *l;
  EXPECT_EQ(srv->rawSocketCount(), 1u);
  auto d = client.run(faketcp::Dial(net::Endpoint(serverIP, 36712)));
  ASSERT_TRUE(d) << d.error().text();
  auto cli = *d;
  const auto clientPort = cli->localAddr().port();

  std::vector<std::uint8_t> buf(2048);
  auto got = server.run(sendUntilReceived(cli, net::Endpoint(serverIP, 36712), srv, "hello server", buf));
  ASSERT_FALSE(got.err.failed()) << got.err.text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got.n), "hello server");
  EXPECT_EQ(got.from, net::Endpoint(asio::ip::make_address("10.77.0.1"), clientPort));

  // The reply goes to the address the read reported; an empty datagram is one
  // too, and a short buffer keeps the front of a datagram.
  auto reply = server.run([&]() -> Task<net::IoResult> {
    co_await srv->writeTo(std::span<const std::uint8_t>{}, got.from);
    std::string t = "hello client";
    co_return co_await srv->writeTo({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()}, got.from);
  }());
  ASSERT_FALSE(reply.err.failed());
  std::vector<std::uint8_t> small(5);
  auto r = client.run([&]() -> Task<std::pair<net::PacketResult, net::PacketResult>> {
    cli->setReadDeadline(base::Clock::now() + 20s);
    auto first = co_await cli->readFrom(buf);
    auto second = co_await cli->readFrom(small);
    co_return std::pair{first, second};
  }());
  ASSERT_FALSE(r.first.err.failed()) << r.first.err.text();
  EXPECT_EQ(r.first.n, 0u);
  EXPECT_EQ(r.first.from, net::Endpoint(serverIP, 36712));
  ASSERT_FALSE(r.second.err.failed());
  EXPECT_EQ(std::string(small.begin(), small.end()), "hello");

  // While connected: exactly the rules of each side, with their arguments.
  EXPECT_TRUE(NamespacePair::in(ns.a, ruleCheck("iptables", clientRule(36712))));
  EXPECT_TRUE(NamespacePair::in(ns.b, ruleCheck("iptables", serverRule("ttl", "--ttl-eq", 36712))));
  EXPECT_TRUE(NamespacePair::in(ns.b, ruleCheck("ip6tables", serverRule("hl", "--hl-eq", 36712))));

  EXPECT_FALSE(client.run(closeConn(cli)).failed());
  EXPECT_FALSE(server.run(closeConn(srv)).failed());
  EXPECT_FALSE(server.run(closeConn(srv)).failed());  // a second close changes nothing

  EXPECT_FALSE(NamespacePair::in(ns.a, ruleCheck("iptables", clientRule(36712))));
  EXPECT_FALSE(NamespacePair::in(ns.b, ruleCheck("iptables", serverRule("ttl", "--ttl-eq", 36712))));
  EXPECT_TRUE(NamespacePair::in(ns.b, ruleCheck("ip6tables", serverRule("hl", "--hl-eq", 36712))));

  // Closed: reads and writes end with "EOF".
  auto after = client.run([&]() -> Task<std::pair<net::PacketResult, net::IoResult>> {
    auto rr = co_await cli->readFrom(buf);
    auto ww = co_await cli->writeTo(buf, net::Endpoint(serverIP, 36712));
    co_return std::pair{rr, ww};
  }());
  EXPECT_EQ(after.first.err.text(), "EOF");
  EXPECT_EQ(after.second.err.text(), "EOF");
}

TEST_F(FakeTCPNamespaces, ListensOnEveryLocalAddressWhenUnspecified) {
  NamespaceLoop server(ns.b);
  auto l = server.run(faketcp::Listen(net::Endpoint(asio::ip::address_v6::any(), 0)));
  ASSERT_TRUE(l) << l.error().text();
  // 127.0.0.1, ::1 and 10.77.0.2; the veth's link-local IPv6 address needs a
  // zone to bind and is passed over.
  EXPECT_EQ((*l)->rawSocketCount(), 3u);
  EXPECT_GE((*l)->nativeHandle(), 0);
  EXPECT_FALSE((*l)->setReadBuffer(1 << 20).failed());
  server.run(closeConn(*l));
}

TEST_F(FakeTCPNamespaces, KernelConnectionIsSilencedByItsRule) {
  NamespaceLoop client(ns.a), server(ns.b);
  auto l = server.run(faketcp::Listen(net::Endpoint(serverIP, 36713)));
  ASSERT_TRUE(l) << l.error().text();
  auto d = client.run(faketcp::Dial(net::Endpoint(serverIP, 36713)));
  ASSERT_TRUE(d) << d.error().text();
  // The kernel answers the emulated data with its own ACKs (TTL 1): the rule
  // drops them, which its packet counter shows.
  std::vector<std::uint8_t> buf(64);
  auto got = server.run(sendUntilReceived(*d, net::Endpoint(serverIP, 36713), *l, "x", buf));
  ASSERT_FALSE(got.err.failed());
  EXPECT_TRUE(NamespacePair::in(ns.b, {"sh", "-c",
                                       "iptables -w -t filter -L OUTPUT -v -x -n | awk '/spt:36713/ {n=$1} END "
                                       "{exit !(n > 0)}'"}));
  client.run(closeConn(*d));
  server.run(closeConn(*l));
}

}  // namespace
}  // namespace conns_test
