// Both executables placed as users place them for transparent proxying: an
// application in one network namespace, the client on the router next to it,
// whose packet filter diverts the application's traffic to the client's
// TPROXY and REDIRECT entry points, and the server in a third namespace,
// where the destinations live. Real data crosses to them and comes back.
//
//   app 192.0.2.2 <-> 192.0.2.1 client 10.78.0.1 <-> 10.78.0.2 server
//                                                    203.0.113.5 (destinations)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diverted_network.h"
#include "file_text.h"
#include "io_runner.h"
#include "loopback_servers.h"
#include "net/tcp_conn.h"
#include "net/udp_conn.h"
#include "program.h"
#include "temp_dir.h"
#include "velmoric_process.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace asio = boost::asio;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kDestination = "203.0.113.5";
// Destination ports, each diverted to its own entry point of the client.
constexpr std::uint16_t kTProxiedTCP = 7;
constexpr std::uint16_t kRedirectedTCP = 17;
constexpr std::uint16_t kTProxiedUDP = 53;
// The client's entry points (in the router's namespace).
constexpr std::uint16_t kTProxyTCPListen = 1081;
constexpr std::uint16_t kTProxyUDPListen = 1082;
constexpr std::uint16_t kRedirectListen = 1083;

// The server's namespace, joined to the router's, with the destinations'
// address on its loopback; removed with the object.
class ServerSide {
 public:
  explicit ServerSide(const std::string& routerNS) {
    std::random_device rd;
    ns_ = "tps" + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(rd));
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", ns_},
        {"ip", "-n", routerNS, "link", "add", "vS", "type", "veth", "peer", "name", "vR", "netns", ns_},
        {"ip", "-n", routerNS, "addr", "add", "10.78.0.1/24", "dev", "vS"},
        {"ip", "-n", ns_, "addr", "add", "10.78.0.2/24", "dev", "vR"},
        {"ip", "-n", ns_, "addr", "add", kDestination + "/32", "dev", "lo"},
        {"ip", "-n", ns_, "link", "set", "lo", "up"},
        {"ip", "-n", routerNS, "link", "set", "vS", "up"},
        {"ip", "-n", ns_, "link", "set", "vR", "up"},
    };
    for (const auto& s : steps) {
      if (!runProgram(s)) return;
    }
    ok_ = true;
  }
  ~ServerSide() { runProgram({"ip", "netns", "del", ns_}, Output::discarded); }
  ServerSide(const ServerSide&) = delete;
  ServerSide& operator=(const ServerSide&) = delete;

  bool ok() const { return ok_; }
  const std::string& ns() const { return ns_; }

 private:
  std::string ns_;
  bool ok_ = false;
};

// The destinations: echoes of every TCP connection and every UDP datagram.
base::Task<void> echoConnection(std::shared_ptr<net::TCPConn> c) {
  std::vector<std::uint8_t> buf(65536);
  for (int i = 0; i < 1000000; ++i) {
    auto r = co_await c->read(buf);
    if (r.n > 0 && (co_await c->write(std::span<const std::uint8_t>(buf.data(), r.n))).err.failed()) break;
    if (r.err.failed()) break;
  }
  c->close();
}

base::Task<void> acceptEchoes(std::shared_ptr<asio::ip::tcp::acceptor> acc) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acc->get_executor(), echoConnection(net::TCPConn::make(std::move(sock))), asio::detached);
  }
}

base::Task<void> echoDatagrams(std::shared_ptr<net::UDPConn> s) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto r = co_await s->readFrom(buf);
    if (r.err.failed()) co_return;
    co_await s->writeTo(std::span<const std::uint8_t>(buf.data(), r.n), r.from);
  }
}

// A destination that answers each datagram three times: itself, with
// "seen" and the sender's address; from another port of its own; and
// through a stranger who learnt the sender's address. Its other port
// answers what reaches it the way the destination does.
base::Task<void> answerThrice(std::shared_ptr<net::UDPConn> own, std::shared_ptr<net::UDPConn> otherPort,
                              std::shared_ptr<net::UDPConn> stranger) {
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::vector<std::uint8_t> buf(65535);
  for (int i = 0; i < 1000; ++i) {
    auto r = co_await own->readFrom(buf);
    if (r.err.failed()) co_return;
    co_await own->writeTo(bytes("seen " + net::toString(r.from)), r.from);
    if (otherPort) co_await otherPort->writeTo(bytes("other port"), r.from);
    if (stranger) co_await stranger->writeTo(bytes("stranger"), r.from);
  }
}

sockaddr_in ipv4Address(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

void sendDatagram(const AppSocket& s, const std::string& ip, std::uint16_t port, const std::string& payload) {
  const auto to = ipv4Address(ip, port);
  ::sendto(s.fd(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

struct Received {
  std::string payload, from;
};

// The next datagram with its source, or nothing once the socket's receive
// time-out has run out.
std::optional<Received> receiveDatagram(const AppSocket& s) {
  std::vector<char> buf(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(s.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  return Received{std::string(buf.data(), static_cast<std::size_t>(n)),
                  std::string(ip) + ":" + std::to_string(ntohs(from.sin_port))};
}

// Either end, with a look for its records of the application's connections
// and flows.
class Velmoric : public VelmoricProcess {
 public:
  using VelmoricProcess::VelmoricProcess;

  // Waits (bounded) for a record with the message about a connection or
  // flow from the application to dst.
  bool waitRecord(const std::string& message, const std::string& dst, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      std::istringstream lines(log());
      for (std::string line; std::getline(lines, line);) {
        if (has(line, "[src:192.0.2.2:") && has(line, "[dst:" + dst + "]") && line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0) {
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
};

class TransparentE2E : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and the packet filter need root";
    net.emplace();
    ASSERT_TRUE(net->ok());
    serverSide.emplace(net->proxyNS());
    ASSERT_TRUE(serverSide->ok());
    ASSERT_EQ(writeServerCertificate(dir), "");
    {
      // Sockets belong to the namespace of the thread that makes them.
      InNamespace in(serverSide->ns());
      ASSERT_TRUE(in.entered);
      for (std::uint16_t port : {kTProxiedTCP, kRedirectedTCP}) {
        auto acc = std::make_shared<asio::ip::tcp::acceptor>(
            peers.context(), asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port));
        asio::co_spawn(peers.context(), acceptEchoes(acc), asio::detached);
      }
      auto udp = net::listenUDP(peers.executor(), net::Endpoint(asio::ip::address_v4::any(), kTProxiedUDP));
      ASSERT_TRUE(udp) << udp.error().text();
      asio::co_spawn(peers.context(), echoDatagrams(*udp), asio::detached);
    }
    ASSERT_TRUE(net->tproxy("tcp", kTProxiedTCP, kTProxyTCPListen));
    ASSERT_TRUE(net->tproxy("udp", kTProxiedUDP, kTProxyUDPListen));
    ASSERT_TRUE(net->redirect(kRedirectedTCP, kRedirectListen));

    writeText(dir.file("server.json5"), "{ listen: '10.78.0.2:36712', cert: '" + dir.file("cert.pem") + "', key: '" +
                                            dir.file("key.pem") + "', auth: { mode: 'passwords', config: ['pw'] } }");
    server = std::make_unique<Velmoric>("server", dir.file("server.json5"), dir.file("server.log"),
                                        VelmoricOptions{.netns = serverSide->ns()});
    ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
  }

  // The client on the router with its three transparent entry points, once
  // all three listen.
  std::unique_ptr<Velmoric> startClient(const std::vector<std::string>& prefix = {}) {
    writeText(dir.file("client.json5"),
              "{ server: '10.78.0.2:36712', server_name: 'velmoric.test', ca: '" + dir.file("cert.pem") +
                  "', auth_str: 'pw', up_mbps: 100, down_mbps: 100, retry: 5, retry_interval: 1, "
                  "tproxy_tcp: { listen: ':" +
                  std::to_string(kTProxyTCPListen) +
                  "' }, tproxy_udp: { listen: ':" + std::to_string(kTProxyUDPListen) +
                  "' }, redirect_tcp: { listen: ':" + std::to_string(kRedirectListen) + "' } }");
    auto c = std::make_unique<Velmoric>("client", dir.file("client.json5"), dir.file("client.log"),
                                        VelmoricOptions{.netns = net->proxyNS(), .prefix = prefix});
    for (const char* up : {"TCP TProxy up and running", "UDP TProxy up and running", "TCP Redirect up and running"}) {
      EXPECT_TRUE(c->waitLog(up)) << c->log();
    }
    EXPECT_TRUE(net->waitBound("tcp", kTProxyTCPListen)) << c->log();
    EXPECT_TRUE(net->waitBound("udp", kTProxyUDPListen)) << c->log();
    EXPECT_TRUE(net->waitBound("tcp", kRedirectListen)) << c->log();
    return c;
  }

  // The application sends a mebibyte of random bytes to the destination's
  // port with socat and gets every byte back from the echo there.
  void expectEchoedByteForByte(std::uint16_t port, const std::string& name) {
    const auto data = randomBytes(1 << 20);
    writeText(dir.file(name + ".in"), std::string(data.begin(), data.end()));
    auto r = net->inApp("socat -t 30 - TCP4:" + kDestination + ":" + std::to_string(port) + " < " +
                            dir.file(name + ".in") + " > " + dir.file(name + ".out"),
                        90s);
    EXPECT_EQ(r.status, 0);
    const std::string back = readText(dir.file(name + ".out"));
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == std::string(data.begin(), data.end())) << "the bytes came back altered";
  }

  // Declared so that the processes end first and the namespaces go last.
  TempDir dir;
  std::optional<DivertedNetwork> net;
  std::optional<ServerSide> serverSide;
  IORunner peers{1};
  std::unique_ptr<Velmoric> server;
};

TEST_F(TransparentE2E, DivertedTCPReachesItsOriginalDestinationThroughTheTunnel) {
  auto client = startClient();
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string request, end;  // the client's records
  };
  const Case cases[] = {
      {"tproxy", kTProxiedTCP, "TCP TProxy request", "TCP TProxy EOF"},
      {"redirect", kRedirectedTCP, "TCP Redirect request", "TCP Redirect EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectEchoedByteForByte(c.port, c.name);
    const std::string dst = kDestination + ":" + std::to_string(c.port);
    EXPECT_TRUE(client->waitRecord(c.request, dst)) << client->log();
    EXPECT_TRUE(client->waitRecord(c.end, dst)) << client->log();
  }
  EXPECT_TRUE(client->running()) << client->log();
}

TEST_F(TransparentE2E, DivertedUDPIsAnsweredFromItsOriginalDestination) {
  auto client = startClient();
  const auto app = net->appSocket(SOCK_DGRAM, 2s);
  ASSERT_TRUE(app.valid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kTProxiedUDP);
  ASSERT_EQ(::inet_pton(AF_INET, kDestination.c_str(), &to.sin_addr), 1);
  // The large one crosses the tunnel in fragments, both ways.
  const auto big = randomBytes(3000);
  for (const std::string& payload : {std::string("query"), std::string(big.begin(), big.end())}) {
    SCOPED_TRACE(payload.size());
    std::string reply;
    sockaddr_in from{};
    // Datagrams may be lost: a few tries, each waiting a while for the answer.
    for (int attempt = 0; attempt < 5 && reply.empty(); ++attempt) {
      ::sendto(app.fd(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::vector<char> buf(65536);
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(app.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) reply.assign(buf.data(), static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(reply == payload) << reply.size() << " bytes came back";
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    EXPECT_EQ(std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)), kDestination + ":53");
  }
  EXPECT_TRUE(client->waitRecord("UDP TProxy request", kDestination + ":53")) << client->log();
  EXPECT_TRUE(client->running()) << client->log();
}

// The server's UDP session takes datagrams from anyone who writes to its
// port. Each reaches the application under the address it came from: the
// destination's own answer from the destination, its other port's from
// that port, a stranger's from the stranger; none of them under the
// destination's address that the application wrote to. What the
// application then sends to the other port goes out through the same
// session, from the port the answer went to.
TEST_F(TransparentE2E, DivertedUDPAnswersComeFromTheirTrueSources) {
  constexpr std::uint16_t talkative = 54, otherPort = 5300;
  const std::string stranger = "203.0.113.7";
  ASSERT_TRUE(runProgram({"ip", "-n", serverSide->ns(), "addr", "add", stranger + "/32", "dev", "lo"}));
  {
    InNamespace in(serverSide->ns());
    ASSERT_TRUE(in.entered);
    auto at = [&](const std::string& ip, std::uint16_t port) {
      return net::listenUDP(peers.executor(), net::Endpoint(asio::ip::make_address(ip), port));
    };
    auto own = at(kDestination, talkative), other = at(kDestination, otherPort), third = at(stranger, 26300);
    ASSERT_TRUE(own && other && third);
    asio::co_spawn(peers.context(), answerThrice(*own, *other, *third), asio::detached);
    asio::co_spawn(peers.context(), answerThrice(*other, nullptr, nullptr), asio::detached);
  }
  ASSERT_TRUE(net->tproxy("udp", talkative, kTProxyUDPListen));
  ASSERT_TRUE(net->tproxy("udp", otherPort, kTProxyUDPListen));
  auto client = startClient();

  const auto app = net->appSocket(SOCK_DGRAM, 2s);
  ASSERT_TRUE(app.valid());
  std::map<std::string, std::string> sourceOf;  // payload (its first word) to source
  std::string seen;
  // Datagrams may be lost: a few tries, each collecting until a wait runs out.
  for (int attempt = 0; attempt < 3 && sourceOf.size() < 3; ++attempt) {
    sendDatagram(app, kDestination, talkative, "query");
    for (int i = 0; i < 20; ++i) {
      const auto r = receiveDatagram(app);
      if (!r) break;
      if (r->payload.rfind("seen ", 0) == 0) seen = r->payload;
      sourceOf[r->payload.substr(0, r->payload.find(' '))] = r->from;
    }
  }
  EXPECT_EQ(sourceOf["seen"], kDestination + ":" + std::to_string(talkative));
  EXPECT_EQ(sourceOf["other"], kDestination + ":" + std::to_string(otherPort));
  EXPECT_EQ(sourceOf["stranger"], stranger + ":26300");
  EXPECT_EQ(sourceOf.size(), 3u) << testing::PrintToString(sourceOf);

  std::optional<Received> back;
  for (int attempt = 0; attempt < 3 && !back; ++attempt) {
    sendDatagram(app, kDestination, otherPort, "back");
    for (int i = 0; i < 20 && !back; ++i) {
      auto r = receiveDatagram(app);
      if (!r) break;
      if (r->payload.rfind("seen ", 0) == 0 && r->from == kDestination + ":" + std::to_string(otherPort)) back = r;
    }
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, seen) << "the other port heard the application from another port of the server";
  EXPECT_TRUE(client->running()) << client->log();
}

// The application connects to an entry point itself, at the client's
// address that the server reaches too: nothing diverted it, so its
// destination is the entry point. Carried through the tunnel, the server's
// connection to that address would reach the entry point again, and each new
// one another, until the tunnel ran out of streams. Each is refused at the
// entry point instead, before any request, and diverted traffic still flows.
TEST_F(TransparentE2E, TrafficForAnEntryPointItselfIsRefusedNotCarried) {
  auto client = startClient();
  const std::string own = "10.78.0.1";
  for (std::uint16_t listen : {kTProxyTCPListen, kRedirectListen}) {
    SCOPED_TRACE(listen);
    const auto app = net->connectFromApp(own, listen, 10s);
    ASSERT_TRUE(app.valid());
    app.sendAll("GET / HTTP/1.0\r\n\r\n");
    const auto back = readToEnd(app);
    EXPECT_EQ(back.bytes, "");
    EXPECT_NE(back.end, StreamEnd::timedOut);
  }
  {
    const auto app = net->appSocket(SOCK_DGRAM, 2s);
    ASSERT_TRUE(app.valid());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kTProxyUDPListen);
    ASSERT_EQ(::inet_pton(AF_INET, own.c_str(), &to.sin_addr), 1);
    ::sendto(app.fd(), "query", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Records of the refused traffic would have come before these.
  expectEchoedByteForByte(kTProxiedTCP, "after");
  EXPECT_TRUE(client->waitRecord("TCP TProxy EOF", kDestination + ":" + std::to_string(kTProxiedTCP))) << client->log();
  EXPECT_FALSE(has(client->log(), "[dst:" + own + ":")) << client->log();
  EXPECT_FALSE(has(server->log(), "[dst:" + own + ":")) << server->log();
  EXPECT_TRUE(client->running()) << client->log();
}

// A diversion rule that matches every interface takes what the router
// receives for its own addresses too: the application's connection or
// datagram to the router's own address, on a port where nothing listens,
// reaches an entry point with that address as its destination. Carried
// through the tunnel, the server's connection or datagram to it would come
// back the same way, again and again. It is refused at the entry point
// instead, before any request, and diverted traffic still flows.
struct OwnAddressCase {
  const char* name;
  const char* proto;
  bool (*divert)(const DivertedNetwork&);
  std::uint16_t divertedPort;  // an ordinary destination's, after the refusal
  const char* record;          // the client's record of that one
};

void PrintTo(const OwnAddressCase& c, std::ostream* os) { *os << c.name; }

class OwnAddressE2E : public TransparentE2E, public testing::WithParamInterface<OwnAddressCase> {};

TEST_P(OwnAddressE2E, TrafficForTheRoutersOwnAddressIsRefusedNotCarried) {
  const auto& c = GetParam();
  auto client = startClient();
  ASSERT_TRUE(c.divert(*net));
  const std::string own = "10.78.0.1";
  if (std::string(c.proto) == "tcp") {
    const auto app = net->connectFromApp(own, 8080, 10s);
    ASSERT_TRUE(app.valid());
    app.sendAll("GET / HTTP/1.0\r\n\r\n");
    const auto back = readToEnd(app);
    EXPECT_EQ(back.bytes, "");
    EXPECT_NE(back.end, StreamEnd::timedOut);
    // Records of the refused connection would have come before these.
    expectEchoedByteForByte(c.divertedPort, "after");
  } else {
    const auto app = net->appSocket(SOCK_DGRAM, 2s);
    ASSERT_TRUE(app.valid());
    sendDatagram(app, own, 5353, "query");
    // The listener takes datagrams in order: this one's record follows the
    // refused one's, were there one.
    std::optional<Received> r;
    for (int attempt = 0; attempt < 5 && !r; ++attempt) {
      sendDatagram(app, kDestination, c.divertedPort, "query");
      r = receiveDatagram(app);
    }
    EXPECT_TRUE(r && r->payload == "query");
  }
  EXPECT_TRUE(client->waitRecord(c.record, kDestination + ":" + std::to_string(c.divertedPort))) << client->log();
  EXPECT_FALSE(has(client->log(), "[dst:" + own + ":")) << client->log();
  EXPECT_FALSE(has(server->log(), "[dst:" + own + ":")) << server->log();
  EXPECT_TRUE(client->running()) << client->log();
}

using From = DivertedNetwork::From;
INSTANTIATE_TEST_SUITE_P(
    EveryInterface, OwnAddressE2E,
    testing::Values(
        OwnAddressCase{"tproxy_tcp", "tcp",
                       [](const DivertedNetwork& n) { return n.tproxy("tcp", 0, kTProxyTCPListen, From::anywhere); },
                       kTProxiedTCP, "TCP TProxy EOF"},
        OwnAddressCase{"redirect_tcp", "tcp",
                       [](const DivertedNetwork& n) { return n.redirect(0, kRedirectListen, From::anywhere); },
                       kRedirectedTCP, "TCP Redirect EOF"},
        OwnAddressCase{"tproxy_udp", "udp",
                       [](const DivertedNetwork& n) { return n.tproxy("udp", 5353, kTProxyUDPListen, From::anywhere); },
                       kTProxiedUDP, "UDP TProxy request"}),
    [](const testing::TestParamInfo<OwnAddressCase>& i) { return std::string(i.param.name); });

// A flood of connections that never speak, under a descriptor limit the
// flood exceeds: each entry point stops accepting while the process is out
// of descriptors, the client lives on, and once the flood leaves the entry
// point serves the next application.
TEST_F(TransparentE2E, RunningOutOfDescriptorsOnlyPausesAccepting) {
  // Room for the process's own descriptors and a few dozen connections.
  auto client = startClient({"/usr/bin/prlimit", "--nofile=64:64", "--"});
  struct Case {
    std::string name;
    std::uint16_t port, listen;
  };
  const Case cases[] = {
      {"tproxy", kTProxiedTCP, kTProxyTCPListen},
      {"redirect", kRedirectedTCP, kRedirectListen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AppSocket> flood;
    for (int i = 0; i < 100; ++i) {
      auto s = net->connectFromApp(kDestination, c.port, 5s);
      if (!s.valid()) break;
      flood.push_back(std::move(s));
    }
    EXPECT_EQ(flood.size(), 100u);
    // The connections the client took are carried to the destination; the
    // rest stay in the backlog once accepting fails for want of descriptors.
    EXPECT_TRUE(net->waitAcceptQueue(c.listen, 20)) << client->log();
    ASSERT_FALSE(client->exitStatus(2s)) << client->log();
    flood.clear();
    expectEchoedByteForByte(c.port, c.name);
    EXPECT_TRUE(client->running()) << client->log();
  }
}

}  // namespace
