// The emulated-TCP carrier between two network namespaces: raw sockets, the
// silenced kernel connection and the packet-filter rules, for real.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/run_on.h"
#include "conns/faketcp/firewall.h"
#include "conns/faketcp/tcp_conn.h"
#include "logging/logger.h"
#include "netns_pair.h"
#include "program.h"
#include "sniffer.h"
#include "temp_dir.h"

namespace conns_test {
namespace {

namespace asio = boost::asio;
using base::Result;
using base::Task;
using faketcp::TCPConn;
using namespace std::chrono_literals;
using testing_support::InNamespace;
using testing_support::NamespaceLoop;
using testing_support::NamespacePair;

const auto serverIP = asio::ip::make_address("10.77.0.2");

// Checks for the rule as this process appends it, with its comment before
// "-j DROP", or, not ours, as an operator would add it.
std::vector<std::string> ruleCheck(const std::string& cmd, std::vector<std::string> args, bool ours = true) {
  if (ours) args.insert(args.end() - 2, {"-m", "comment", "--comment", faketcp::ruleComment()});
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

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Task<net::IOResult> send(std::shared_ptr<TCPConn> from, std::string text, net::Endpoint to) {
  co_return co_await from->writeTo(bytesOf(text), to);
}

// One datagram, waited for at most limit.
Task<std::pair<std::string, net::PacketResult>> receive(std::shared_ptr<TCPConn> at,
                                                        std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::vector<std::uint8_t> buf(2048);
  at->setReadDeadline(base::Clock::now() + limit);
  auto r = co_await at->readFrom(buf);
  co_return std::pair{std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), r};
}

// Close's result, once the connection's tasks have ended and its rules are
// let go.
Task<net::Error> closeHere(std::shared_ptr<TCPConn> c) {
  auto err = c->close();
  co_await c->stop();
  co_return err;
}

// Close reports its result only when it runs on the connection's executor.
Task<net::Error> closeConn(std::shared_ptr<TCPConn> c) {
  auto ex = c->executor();
  co_return co_await base::runOn(ex, closeHere(std::move(c)));
}

// The namespace's chain OUTPUT as "iptables -S" lists it, in order.
std::string chainOf(const std::string& ns) {
  return testing_support::runCommandLine("ip netns exec " + ns + " iptables -w -S OUTPUT").out;
}

// A descriptor limit that leaves the process spare new descriptors: new
// ones take the lowest free numbers, below the limit.
rlim_t limitLeaving(int spare) {
  std::set<int> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    open.insert(std::atoi(e.path().filename().c_str()));
  }
  int fd = 0;
  for (int free = 0;; ++fd) {
    if (!open.contains(fd) && ++free == spare) break;
  }
  return static_cast<rlim_t>(fd + 1);
}

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class FakeTCPNamespaces : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces, raw sockets and iptables";
    ASSERT_TRUE(ns.ready);
  }

  // A listener on port in one namespace and a connection dialled to it from
  // the other, sniffed on the client's veth; closed when it goes, so that a
  // failed test leaves no rules behind either.
  struct Pair {
    Pair(const NamespacePair& ns, std::uint16_t port)
        : wire(ns.a, ns.vethA), client(ns.a), server(ns.b), to(serverIP, port) {}
    ~Pair() {
      try {
        if (cli) client.run(closeConn(cli));
        if (srv) server.run(closeConn(srv));
      } catch (const std::exception&) {
      }
    }

    Sniffer wire;
    NamespaceLoop client, server;
    const net::Endpoint to;
    std::shared_ptr<TCPConn> cli, srv;
    net::PacketResult got;  // the server's read of the client's first datagram
  };

  // Opens the pair and has the client's first datagram, hello, reach the
  // server.
  void open(Pair& p, const std::string& hello) {
    ASSERT_TRUE(p.wire.ready());
    auto l = p.server.run(faketcp::Listen(p.to));
    ASSERT_TRUE(l) << l.error().text();
    p.srv = *l;
    auto d = p.client.run(faketcp::Dial(p.to));
    ASSERT_TRUE(d) << d.error().text();
    p.cli = *d;
    std::vector<std::uint8_t> buf(64);
    p.got = p.server.run(sendUntilReceived(p.cli, p.to, p.srv, hello, buf));
    ASSERT_FALSE(p.got.err.failed()) << p.got.err.text();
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
  auto reply = server.run([&]() -> Task<net::IOResult> {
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
  EXPECT_FALSE(NamespacePair::in(ns.b, ruleCheck("ip6tables", serverRule("hl", "--hl-eq", 36712))));
  EXPECT_TRUE(NamespacePair::in(ns.b, ruleCheck("ip6tables", serverRule("hl", "--hl-eq", 36712), false)));

  // Closed: reads and writes end with "EOF", on either side.
  for (auto* end : {&cli, &srv}) {
    auto after = client.run([&]() -> Task<std::pair<net::PacketResult, net::IOResult>> {
      auto rr = co_await (*end)->readFrom(buf);
      auto ww = co_await (*end)->writeTo(buf, net::Endpoint(serverIP, 36712));
      co_return std::pair{rr, ww};
    }());
    EXPECT_EQ(after.first.err.text(), "EOF");
    EXPECT_EQ(after.second.err.text(), "EOF");
  }
}

// The wildcard address of either family serves clients of both: a raw
// socket on every local address and one kernel listener for both families.
TEST_F(FakeTCPNamespaces, ListensOnEveryLocalAddressOnTheWildcard) {
  NamespaceLoop client(ns.a), server(ns.b);
  const struct {
    const char* name;
    asio::ip::address any;
    std::uint16_t port;
  } cases[] = {{"::", asio::ip::address_v6::any(), 36722}, {"0.0.0.0", asio::ip::address_v4::any(), 36723}};
  Sniffer wire(ns.a, ns.vethA);
  ASSERT_TRUE(wire.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = server.run(faketcp::Listen(net::Endpoint(c.any, c.port)));
    ASSERT_TRUE(l) << l.error().text();
    // 127.0.0.1, ::1, 10.77.0.2 and fd77::2; the veth's link-local IPv6
    // address needs a zone to bind and is passed over.
    EXPECT_EQ((*l)->rawSocketCount(), 4u);
    EXPECT_FALSE((*l)->setReadBuffer(1 << 20).failed());
    for (const char* peer : {"10.77.0.2", "fd77::2"}) {
      SCOPED_TRACE(peer);
      const net::Endpoint to(asio::ip::make_address(peer), c.port);
      auto d = client.run(faketcp::Dial(to));
      ASSERT_TRUE(d) << d.error().text();
      std::vector<std::uint8_t> buf(64);
      auto got = server.run(sendUntilReceived(*d, to, *l, peer, buf));
      ASSERT_FALSE(got.err.failed()) << got.err.text();
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + got.n), peer);
      // As a socket of the listener's family reports it: an IPv4 peer of the
      // IPv6 wildcard IPv4-mapped, the same on every datagram.
      const auto peerIP = asio::ip::make_address(to.address().is_v4() ? "10.77.0.1" : "fd77::1");
      EXPECT_EQ(got.from.address(), (*l)->localAddr().address().is_v6() && peerIP.is_v4()
                                        ? asio::ip::make_address_v6(asio::ip::v4_mapped, peerIP.to_v4())
                                        : peerIP);
      ASSERT_FALSE(server.run(send(*l, std::string("to ") + peer, got.from)).err.failed());
      EXPECT_EQ(client.run(receive(*d)).first, std::string("to ") + peer);
      // The accepted kernel connection is silenced in either family: past
      // its handshake the server sends only emulated segments.
      int fromServer = 0;
      for (const auto& seg : wire.take(c.port)) {
        if (seg.outgoing || seg.src != to.address() || (seg.header.flags & faketcp::syn)) continue;
        ++fromServer;
        EXPECT_EQ(seg.header.flags, faketcp::psh | faketcp::ack) << "a segment of the kernel's own";
      }
      EXPECT_GT(fromServer, 0);
      client.run(closeConn(*d));
    }
    server.run(closeConn(*l));
  }
}

// A link-local server address means nothing without its zone: the raw
// socket and the kernel connection both keep it, on either end.
TEST_F(FakeTCPNamespaces, LinkLocalAddressesKeepTheirZone) {
  ASSERT_TRUE(NamespacePair::in(ns.a, {"ip", "addr", "add", "fe80::a/64", "dev", ns.vethA, "nodad"}));
  ASSERT_TRUE(NamespacePair::in(ns.b, {"ip", "addr", "add", "fe80::b/64", "dev", ns.vethB, "nodad"}));
  auto zoned = [](const std::string& netns, const std::string& ifname) {
    InNamespace in(netns);
    auto a = asio::ip::make_address_v6("fe80::b");
    a.scope_id(::if_nametoindex(ifname.c_str()));
    return a;
  };
  const net::Endpoint at(zoned(ns.b, ns.vethB), 36724), to(zoned(ns.a, ns.vethA), 36724);
  ASSERT_NE(at.address().to_v6().scope_id(), 0u);
  ASSERT_NE(to.address().to_v6().scope_id(), 0u);
  NamespaceLoop client(ns.a), server(ns.b);
  auto l = server.run(faketcp::Listen(at));
  ASSERT_TRUE(l) << l.error().text();
  auto d = client.run(faketcp::Dial(to));
  ASSERT_TRUE(d) << d.error().text();
  std::vector<std::uint8_t> buf(64);
  auto got = server.run(sendUntilReceived(*d, to, *l, "on the link", buf));
  ASSERT_FALSE(got.err.failed()) << got.err.text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got.n), "on the link");
  ASSERT_FALSE(server.run(send(*l, "back", got.from)).err.failed());
  EXPECT_EQ(client.run(receive(*d)).first, "back");
  EXPECT_TRUE(NamespacePair::in(ns.a, ruleCheck("ip6tables", {"-m", "hl", "--hl-eq", "1", "-p", "tcp", "-d", "fe80::b",
                                                              "--dport", "36724", "-j", "DROP"})));
  client.run(closeConn(*d));
  server.run(closeConn(*l));
}

// Running out of descriptors only pauses the listener: once the flood has
// gone, a client that connects then is served.
TEST_F(FakeTCPNamespaces, ListenerServesAgainAfterRunningOutOfDescriptors) {
  NamespaceLoop client(ns.a), server(ns.b);
  const net::Endpoint to(serverIP, 36725);
  auto l = server.run(faketcp::Listen(to));
  ASSERT_TRUE(l) << l.error().text();

  // The flood's sockets exist before the limit comes down; the last
  // descriptors go to files the listener cannot free (idle connections of
  // its own it would close to make room), so it accepts none of them.
  std::vector<int> flood;
  {
    InNamespace in(ns.a);
    ASSERT_TRUE(in.entered);
    for (int i = 0; i < 32; ++i) flood.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = limitLeaving(4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port());
  ::inet_pton(AF_INET, "10.77.0.2", &sa.sin_addr);
  std::vector<int> filler;
  for (int fd; filler.size() < 64 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  const bool exhausted = errno == EMFILE;
  int connected = 0;
  for (int fd : flood) connected += ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 1 : 0;
  // The listener meets the limit on its next accept.
  std::this_thread::sleep_for(300ms);
  for (int fd : filler) ::close(fd);
  for (int fd : flood) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, static_cast<int>(flood.size()));
  ASSERT_TRUE(exhausted) << "descriptors left over";

  auto d = client.run(faketcp::Dial(to));
  ASSERT_TRUE(d) << d.error().text();
  std::vector<std::uint8_t> buf(64);
  auto got = server.run(sendUntilReceived(*d, to, *l, "after the flood", buf));
  EXPECT_FALSE(got.err.failed()) << got.err.text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got.n), "after the flood");
  client.run(closeConn(*d));
  server.run(closeConn(*l));
}

// Kernel connections that carry no datagram are capped in all as well as per
// address: from many addresses, the ones that have waited longest are closed
// as newer ones come, and a client from yet another address is served.
TEST_F(FakeTCPNamespaces, IdleKernelConnectionsAreCappedInAll) {
  constexpr int addresses = 20, perAddress = static_cast<int>(faketcp::maxSilentConnsPerAddr);
  constexpr int idle = addresses * perAddress, overall = static_cast<int>(faketcp::maxSilentConns);
  static_assert(idle > overall);
  for (int i = 0; i < addresses; ++i) {
    ASSERT_TRUE(
        NamespacePair::in(ns.a, {"ip", "addr", "add", "10.77.0." + std::to_string(100 + i) + "/24", "dev", ns.vethA}));
  }
  NamespaceLoop client(ns.a), server(ns.b);
  const net::Endpoint to(serverIP, 36728);
  auto l = server.run(faketcp::Listen(to));
  ASSERT_TRUE(l) << l.error().text();

  std::vector<int> fds;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{fds};
  {
    InNamespace in(ns.a);
    ASSERT_TRUE(in.entered);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port());
    ::inet_pton(AF_INET, "10.77.0.2", &sa.sin_addr);
    for (int i = 0; i < idle; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      fds.push_back(fd);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, ("10.77.0." + std::to_string(100 + i % addresses)).c_str(), &from.sin_addr);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    }
  }
  // The server's end has reached a closed connection once it reads as ended.
  auto ended = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  };
  const bool made = eventually([&] { return ended(fds[idle - overall - 1]); });
  ASSERT_TRUE(made) << "no room made for the newest connections";
  for (int i = 0; i < idle; ++i) {
    EXPECT_EQ(ended(fds[i]), i < idle - overall) << "connection " << i;
  }

  auto d = client.run(faketcp::Dial(to));
  ASSERT_TRUE(d) << d.error().text();
  std::vector<std::uint8_t> buf(64);
  auto got = server.run(sendUntilReceived(*d, to, *l, "after the idle ones", buf));
  EXPECT_FALSE(got.err.failed()) << got.err.text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got.n), "after the idle ones");
  client.run(closeConn(*d));
  server.run(closeConn(*l));
}

// A datagram is no sign that a kernel connection belongs to a client; the
// word of the layer above is. Of two connections from one address that have
// both carried one, the one it vouches for stays when newer ones from that
// address fill the address's cap, and the other is closed to make room.
TEST_F(FakeTCPNamespaces, OnlyAPeerTheLayerAboveVouchesForStopsCountingAsIdle) {
  NamespaceLoop client(ns.a), server(ns.b);
  const net::Endpoint to(serverIP, 36729);
  auto l = server.run(faketcp::Listen(to));
  ASSERT_TRUE(l) << l.error().text();
  auto srv = *l;
  struct Close {
    NamespaceLoop& loop;
    std::shared_ptr<TCPConn> c;
    std::vector<int> fds;
    ~Close() {
      for (int fd : fds) ::close(fd);
      loop.run(closeConn(c));
    }
  } conns{server, srv, {}};
  auto& fds = conns.fds;
  auto connectOne = [&] {
    InNamespace in(ns.a);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port());
    ::inet_pton(AF_INET, "10.77.0.2", &sa.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    fds.push_back(fd);
    return in.entered && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  };

  // Two emulated-TCP peers from one address, each of which has carried a
  // datagram.
  std::map<std::string, std::shared_ptr<TCPConn>> peers;
  std::map<std::string, net::Endpoint> from;
  for (const std::string text : {"vouched", "data"}) {
    auto d = client.run(faketcp::Dial(to));
    ASSERT_TRUE(d) << d.error().text();
    peers.emplace(text, *d);
    std::vector<std::uint8_t> buf(64);
    auto got = server.run(sendUntilReceived(*d, to, srv, text, buf));
    ASSERT_FALSE(got.err.failed()) << got.err.text();
    ASSERT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.n)), text);
    from.emplace(text, got.from);
  }
  srv->peerProved(from["vouched"]);
  server.run(base::runOn(srv->executor(), []() -> Task<bool> { co_return true; }()));  // taken in

  for (std::size_t i = 0; i < faketcp::maxSilentConnsPerAddr; ++i) ASSERT_TRUE(connectOne()) << std::strerror(errno);
  // Whether the server still holds a kernel connection from the port.
  auto held = [&](std::uint16_t port) {
    const auto out = testing_support::runCommandLine("ip netns exec " + ns.b + " ss -Htn state established").out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string recvQ, sendQ, local, peer;
      fields >> recvQ >> sendQ >> local >> peer;
      if (peer.ends_with(":" + std::to_string(port))) return true;
    }
    return false;
  };
  const auto dataPort = peers["data"]->localAddr().port();
  const auto vouchedPort = peers["vouched"]->localAddr().port();
  EXPECT_TRUE(eventually([&] { return !held(dataPort); })) << "the connection that only carried data is still open";
  EXPECT_TRUE(held(vouchedPort)) << "the connection vouched for was closed";
  auto ended = [](int fd) {
    char c;
    const auto n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  };
  for (std::size_t i = 0; i < fds.size(); ++i) EXPECT_FALSE(ended(fds[i])) << "connection " << i;
  for (auto& [text, d] : peers) client.run(closeConn(d));
}

// Connections to one server share its rule, so it stays while either runs
// (a reconnection dials the new one before it closes the old). The process
// puts a copy of its own, named by its comment, at the head of the chain,
// ahead of whatever the operator lets through, and deletes exactly that one:
// the rules that were in place before, an identical one among them (the
// operator's, or another process's), stay as they were, in their order.
TEST_F(FakeTCPNamespaces, ConnectionsToOneServerShareItsRule) {
  NamespaceLoop client(ns.a), server(ns.b);
  const net::Endpoint to(serverIP, 36726);
  auto l = server.run(faketcp::Listen(to));
  ASSERT_TRUE(l) << l.error().text();
  const std::string comment = "--comment \"velmoric pid " + std::to_string(::getpid()) + " run ";
  // The chain while connected: the one before, with our copy at its head
  // (after the policy, which "-S" lists first).
  auto withOurs = [&](const std::string& before) -> testing::AssertionResult {
    const auto now = chainOf(ns.a);
    const auto policy = before.substr(0, before.find('\n') + 1);
    const auto ours = now.find('\n', policy.size());
    if (!now.starts_with(policy) || ours == std::string::npos || now.substr(ours + 1) != before.substr(policy.size())) {
      return testing::AssertionFailure() << "before:\n" << before << "now:\n" << now;
    }
    const auto added = now.substr(policy.size(), ours + 1 - policy.size());
    const auto has = [&](const std::string& part) { return added.find(part) != std::string::npos; };
    if (std::count(added.begin(), added.end(), '\n') != 1 || !has("-d 10.77.0.2/32") || !has("--dport 36726") ||
        !has(comment) || !added.ends_with(" -j DROP\n")) {
      return testing::AssertionFailure() << "added:\n" << added;
    }
    return testing::AssertionSuccess();
  };
  const struct {
    const char* name;
    std::vector<const char*> operatorTargets;  // added in this order before the dials
  } cases[] = {{"none before", {}}, {"the operator's DROP, then their ACCEPT", {"DROP", "ACCEPT"}}};
  std::string before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* target : c.operatorTargets) {
      std::vector<std::string> add{"iptables", "-w", "-A", "OUTPUT"};
      for (const auto& arg : clientRule(36726)) add.push_back(arg);
      add.back() = target;
      ASSERT_TRUE(NamespacePair::in(ns.a, add));
    }
    before = chainOf(ns.a);
    auto a = client.run(faketcp::Dial(to));
    ASSERT_TRUE(a) << a.error().text();
    auto b = client.run(faketcp::Dial(to));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_TRUE(withOurs(before));
    client.run(closeConn(*a));
    EXPECT_TRUE(withOurs(before)) << "the rule went with the first connection";
    client.run(closeConn(*b));
    EXPECT_EQ(chainOf(ns.a), before);
  }

  // The last user closes and a new one dials at once: the copy being
  // deleted meanwhile is put in place again.
  auto last = client.run(faketcp::Dial(to));
  ASSERT_TRUE(last) << last.error().text();
  auto next = client.run([](std::shared_ptr<TCPConn> old, net::Endpoint to) -> Task<Result<std::shared_ptr<TCPConn>>> {
    old->close();
    co_return co_await faketcp::Dial(to);
  }(*last, to));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(withOurs(before));
  client.run(closeConn(*last));
  client.run(closeConn(*next));
  EXPECT_EQ(chainOf(ns.a), before);
  server.run(closeConn(*l));
}

// A rule command that hangs (a stand-in for the packet filter's commands
// that never deletes) holds up neither the connection's event loop nor its
// stop for longer than the command's limit, and the rule left in place is
// reported.
TEST_F(FakeTCPNamespaces, HangingRuleCommandHoldsUpNeitherTheLoopNorTheStop) {
  testing_support::TempDir bin;
  const std::string hanging = bin.file("deleting.pid");
  for (const char* name : {"iptables", "ip6tables"}) {
    const auto path = bin.file(name);
    std::ofstream(path) << "#!/bin/sh\n"
                        << "case \" $* \" in\n"
                        << "  *' -D '*) echo $$ > '" << hanging << "'; exec sleep 600 ;;\n"
                        << "  *' -C '*) exit 1 ;;\n"
                        << "  *' -I '*) [ \"${0##*/}\" = iptables ] && exit 0 ;;\n"
                        << "esac\n"
                        << "exit 2\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  std::mutex logMu;
  std::string log;
  processLogger().setSink([&](std::string_view line) {
    std::lock_guard lk(logMu);
    log += line;
  });
  struct Restore {
    std::string path;
    ~Restore() {
      ::setenv("PATH", path.c_str(), 1);
      processLogger().setSink([](std::string_view line) { logging::writeAll(1, line); });
    }
  } restore{path};

  NamespaceLoop server(ns.b);
  auto l = server.run(faketcp::Listen(net::Endpoint(serverIP, 36727)));
  ASSERT_TRUE(l) << l.error().text();
  std::atomic<int> ticks = 0;
  std::atomic<bool> ticking = true;
  asio::co_spawn(
      server.executor(),
      [&]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (ticking) {
          t.expires_after(20ms);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          ++ticks;
        }
      },
      asio::detached);
  const auto start = std::chrono::steady_clock::now();
  bool stopped = true;
  try {
    server.run(
        [](std::shared_ptr<TCPConn> c) -> Task<bool> {
          c->close();
          co_await c->stop();
          co_return true;
        }(*l),
        std::chrono::seconds(120));
  } catch (const std::exception&) {
    stopped = false;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  const int ticked = ticks;
  ticking = false;
  pid_t pid = -1;
  std::ifstream(hanging) >> pid;
  if (!stopped && pid > 0) ::kill(pid, SIGKILL);  // lets a blocked loop go
  ASSERT_TRUE(stopped) << "the stop waited for the hanging command";
  ASSERT_GT(pid, 0) << "the rule was never deleted";
  EXPECT_LT(took, faketcp::ruleCommandLimit + 30s);
  // At 20 ms a tick, a loop that stood still for the command's ten seconds
  // would have ticked a handful of times at most.
  EXPECT_GT(ticked, 50) << "the event loop stood still";
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the command outlived its limit";
  std::lock_guard lk(logMu);
  EXPECT_NE(log.find("Failed to delete a packet filter rule"), std::string::npos) << log;
  EXPECT_NE(log.find("--sport 36727"), std::string::npos) << log;
  EXPECT_NE(log.find("killed after"), std::string::npos) << log;
}

TEST_F(FakeTCPNamespaces, KernelConnectionIsSilencedByItsRule) {
  Pair p(ns, 36713);
  ASSERT_NO_FATAL_FAILURE(open(p, "x"));
  ASSERT_FALSE(p.server.run(send(p.srv, "y", p.got.from)).err.failed());
  EXPECT_EQ(p.client.run(receive(p.cli)).first, "y");
  // The kernel answers the emulated data with its own ACKs (TTL 1): the rule
  // drops them, which its packet counter shows.
  EXPECT_TRUE(NamespacePair::in(ns.b, {"sh", "-c",
                                       "iptables -w -t filter -L OUTPUT -v -x -n | awk '/spt:36713/ {n=$1} END "
                                       "{exit !(n > 0)}'"}));
  // On the wire: the emulated segments both ways, and nothing with TTL 1.
  int emulated[2] = {0, 0};
  for (const auto& seg : p.wire.take(36713)) {
    if (seg.header.flags == (faketcp::psh | faketcp::ack) && !seg.payload().empty()) ++emulated[seg.outgoing];
    EXPECT_GT(seg.hopLimit, 1) << "flags " << int(seg.header.flags) << " seq " << seg.header.seq;
  }
  EXPECT_GT(emulated[0], 0);
  EXPECT_GT(emulated[1], 0);
}

// The first emulated segments continue the kernel's handshake: each side
// sends from the sequence number after its SYN and acknowledges the peer's.
TEST_F(FakeTCPNamespaces, HandshakeSeedsSequenceNumbers) {
  Pair p(ns, 36714);
  ASSERT_NO_FATAL_FAILURE(open(p, "seq"));
  ASSERT_FALSE(p.server.run(send(p.srv, "reply", p.got.from)).err.failed());
  EXPECT_EQ(p.client.run(receive(p.cli)).first, "reply");

  std::optional<SniffedSegment> syn, synAck, reply;
  std::vector<SniffedSegment> sent;  // the client's datagrams, all in order
  for (auto& seg : p.wire.take(36714)) {
    const auto f = seg.header.flags;
    if (f == faketcp::syn && seg.outgoing) syn = seg;
    if (f == (faketcp::syn | faketcp::ack) && !seg.outgoing) synAck = seg;
    if (f == (faketcp::psh | faketcp::ack) && seg.payload() == "seq" && seg.outgoing) sent.push_back(seg);
    if (f == (faketcp::psh | faketcp::ack) && seg.payload() == "reply" && !seg.outgoing) reply = seg;
  }
  ASSERT_TRUE(syn && synAck && reply);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().header.seq, syn->header.seq + 1);
  EXPECT_EQ(sent.front().header.ack, synAck->header.seq + 1);
  EXPECT_EQ(reply->header.seq, synAck->header.seq + 1);
  EXPECT_EQ(reply->header.ack, sent.back().header.seq + 3);
  for (const auto& seg : sent) EXPECT_EQ(faketcp::segmentChecksum(seg.tcp, seg.src, seg.dst), 0);
}

// A segment lost on the way leaves the receiver acknowledging the data
// before it; the sender falls back to that number, so its next segment is in
// order again. Datagrams out of order are delivered all the same.
TEST_F(FakeTCPNamespaces, LostSegmentIsRecoveredByTheNext) {
  Pair p(ns, 36715);
  ASSERT_NO_FATAL_FAILURE(open(p, "up"));
  // Only the datagram of this length (IP and TCP headers included) is lost,
  // on its way in: the sender sees it leave.
  const std::string lost(333, 'L');
  auto dropLost = [&](const char* op) {
    return NamespacePair::in(ns.b, {"iptables", "-w", op, "INPUT", "-p", "tcp", "--dport", "36715", "-m", "length",
                                    "--length", "373", "-j", "DROP"});
  };
  ASSERT_TRUE(dropLost("-A"));
  ASSERT_FALSE(p.client.run(send(p.cli, lost, p.to)).err.failed());
  ASSERT_TRUE(dropLost("-D"));
  ASSERT_FALSE(p.client.run(send(p.cli, "after", p.to)).err.failed());
  EXPECT_EQ(p.server.run(receive(p.srv)).first, "after");
  ASSERT_FALSE(p.server.run(send(p.srv, "r1", p.got.from)).err.failed());
  EXPECT_EQ(p.client.run(receive(p.cli)).first, "r1");
  ASSERT_FALSE(p.client.run(send(p.cli, "again", p.to)).err.failed());
  EXPECT_EQ(p.server.run(receive(p.srv)).first, "again");
  ASSERT_FALSE(p.server.run(send(p.srv, "r2", p.got.from)).err.failed());
  EXPECT_EQ(p.client.run(receive(p.cli)).first, "r2");

  std::map<std::string, faketcp::Header> seen;
  for (auto& seg : p.wire.take(36715)) {
    if (seg.header.flags == (faketcp::psh | faketcp::ack)) seen[seg.payload()] = seg.header;
  }
  ASSERT_TRUE(seen.contains(lost) && seen.contains("after") && seen.contains("r1") && seen.contains("again") &&
              seen.contains("r2"));
  const auto lostSeq = seen["after"].seq - static_cast<std::uint32_t>(lost.size());
  EXPECT_EQ(seen["r1"].ack, lostSeq);
  EXPECT_EQ(seen["again"].seq, lostSeq);
  EXPECT_EQ(seen["r2"].ack, lostSeq + 5);
}

// Sockets of the namespace from or to port, the listener's aside.
int connectionsOn(const std::string& ns, std::uint16_t port) {
  const auto p = std::to_string(port);
  auto r = testing_support::runCommandLine("ip netns exec " + ns + " ss -Htan exclude listening '( sport = :" + p +
                                           " or dport = :" + p + " )'");
  return static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
}

// A flow that captures nothing for longer than the expiry is forgotten: the
// peer hears a RST on the wire, where its kernel connection no longer
// expects anything, and lets its end go too; no kernel connection is left
// on either end, and later datagrams from that peer are no longer delivered.
TEST_F(FakeTCPNamespaces, IdleFlowExpires) {
  Pair p(ns, 36716);
  ASSERT_NO_FATAL_FAILURE(open(p, "live"));
  p.srv->setFlowExpiry(1s);
  auto rst = p.wire.waitFor(
      36716, [](const SniffedSegment& s) { return !s.outgoing && (s.header.flags & faketcp::rst); }, 60s);
  ASSERT_TRUE(rst) << "the server did not end the flow";
  EXPECT_EQ(rst->hopLimit, 64);
  EXPECT_TRUE(eventually([&] { return connectionsOn(ns.a, 36716) + connectionsOn(ns.b, 36716) == 0; }, 10s))
      << testing_support::runCommandLine("ip netns exec " + ns.a + " ss -tan").out
      << testing_support::runCommandLine("ip netns exec " + ns.b + " ss -tan").out;

  ASSERT_FALSE(p.client.run(send(p.cli, "late", p.to)).err.failed());
  EXPECT_TRUE(base::isTimeout(p.server.run(receive(p.srv, 2s)).second.err));
}

// SetDSCP marks every emulated segment; each family carries datagrams with
// the checksum over its own pseudo-header.
TEST_F(FakeTCPNamespaces, MarksSegmentsWithDSCPInEitherFamily) {
  struct Case {
    const char* family;
    const char* server;
    std::uint16_t port;
    int trafficClass;  // DSCP 46 in the IP header
  } cases[] = {{"IPv4", "10.77.0.2", 36717, 184}, {"IPv6", "fd77::2", 36718, 184}};
  Sniffer wire(ns.a, ns.vethA);
  ASSERT_TRUE(wire.ready());
  NamespaceLoop client(ns.a), server(ns.b);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    const net::Endpoint to(asio::ip::make_address(c.server), c.port);
    auto l = server.run(faketcp::Listen(to));
    ASSERT_TRUE(l) << l.error().text();
    auto d = client.run(faketcp::Dial(to));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_FALSE((*d)->setDSCP(46).failed());
    std::vector<std::uint8_t> buf(64);
    auto got = server.run(sendUntilReceived(*d, to, *l, "marked", buf));
    ASSERT_FALSE(got.err.failed()) << got.err.text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + got.n), "marked");
    bool seen = false;
    for (const auto& seg : wire.take(c.port)) {
      if (!seg.outgoing || seg.payload() != "marked") continue;
      seen = true;
      EXPECT_EQ(seg.trafficClass, c.trafficClass);
      EXPECT_EQ(faketcp::segmentChecksum(seg.tcp, seg.src, seg.dst), 0);
    }
    EXPECT_TRUE(seen);
    client.run(closeConn(*d));
    server.run(closeConn(*l));
  }
}

}  // namespace
}  // namespace conns_test
