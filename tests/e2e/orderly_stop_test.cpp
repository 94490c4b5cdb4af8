// The server and client executables on loopback, ended by SIGTERM or SIGINT
// as a service manager or a user at the terminal ends them: each tells its
// peer that the connection is gone, writes its last record and exits with 0.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../conns/sniffer.h"
#include "file_text.h"
#include "hanging_check.h"
#include "io_runner.h"
#include "loopback_servers.h"
#include "net/udp_conn.h"
#include "netns_pair.h"
#include "packet_conn_wrapper.h"
#include "quic/quic.h"
#include "socks5/codec.h"
#include "socks5_peer.h"
#include "stalled_peers.h"
#include "temp_dir.h"
#include "velmoric_process.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The last line the process wrote.
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto at = t.rfind('\n');
  return at == std::string::npos ? t : t.substr(at + 1);
}

class OrderlyStop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(writeServerCertificate(dir), "");
    pagePort = startHTTPServer(io, "the page");
  }

  // listenHost empty: every local address.
  std::unique_ptr<VelmoricProcess> startServer(const std::string& name, const std::string& listenHost = "127.0.0.1",
                                               std::vector<std::string> env = {}) {
    writeText(dir.file("server.json5"), "{ listen: '" + listenHost + ":" + std::to_string(serverPort) + "', cert: '" +
                                            dir.file("cert.pem") + "', key: '" + dir.file("key.pem") +
                                            "', auth: " + serverAuth + " }");
    auto p = std::make_unique<VelmoricProcess>("server", dir.file("server.json5"), dir.file(name + ".log"),
                                               VelmoricOptions{.env = std::move(env)});
    EXPECT_TRUE(p->waitLog("Server up and running")) << p->log();
    return p;
  }

  // A client of the server at serverPort, started without waiting for it.
  std::unique_ptr<VelmoricProcess> clientProcess(std::vector<std::string> env = {}) {
    writeText(dir.file("client.json5"), "{ server: '127.0.0.1:" + std::to_string(serverPort) +
                                            "', server_name: 'velmoric.test', ca: '" + dir.file("cert.pem") +
                                            "', auth_str: 'pw', up_mbps: 100, down_mbps: 100, "
                                            "socks5: { listen: '127.0.0.1:" +
                                            std::to_string(socksPort) + "' } }");
    return std::make_unique<VelmoricProcess>("client", dir.file("client.json5"), dir.file("client.log"),
                                             VelmoricOptions{.env = std::move(env)});
  }

  std::unique_ptr<VelmoricProcess> startClient(std::vector<std::string> env = {}) {
    auto p = clientProcess(std::move(env));
    EXPECT_TRUE(p->waitLog("SOCKS5 server up and running")) << p->log();
    EXPECT_TRUE(waitTCPListening(socksPort)) << p->log();
    return p;
  }

  // One page through the client's SOCKS5 entry point.
  ShellResult fetch() {
    return runShell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(socksPort) +
                    " http://127.0.0.1:" + std::to_string(pagePort) + "/");
  }

  TempDir dir;
  IORunner io{1};
  std::string serverAuth = "{ mode: 'passwords', config: ['pw'] }";
  std::uint16_t pagePort = 0;
  std::uint16_t serverPort = freePort();
  std::uint16_t socksPort = freePort();
};

// Without a close from the server the client would hold on to its dead
// connection: the first request after the restart would meet a reset (or,
// with another key, wait for the idle time-out) and fail.
TEST_F(OrderlyStop, SignalledServerClosesItsConnectionsSoTheClientsNextRequestSucceeds) {
  auto server = startServer("server1");
  auto client = startClient();
  auto before = fetch();
  ASSERT_EQ(before.status, 0) << before.out << client->log() << server->log();
  EXPECT_EQ(before.out, "the page");

  ASSERT_TRUE(server->signal(SIGTERM));
  EXPECT_EQ(server->exitStatus(30s), 0) << server->log();
  EXPECT_TRUE(has(lastLine(server->log()), "Server shutdown")) << server->log();

  server = startServer("server2");
  const auto restarted = std::chrono::steady_clock::now();
  auto after = fetch();
  EXPECT_EQ(after.status, 0) << after.out << client->log() << server->log();
  EXPECT_EQ(after.out, "the page");
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 10s) << "far less than the idle time-out";
  EXPECT_TRUE(client->running()) << client->log();
}

// The server hears the close at once, not at its idle time-out. What the
// client was carrying when the signal came does not hold up its end.
TEST_F(OrderlyStop, SignalledClientClosesItsConnectionAndExitsWithZero) {
  auto server = startServer("server");
  auto client = startClient();
  auto page = fetch();
  ASSERT_EQ(page.status, 0) << page.out << client->log() << server->log();

  const SOCKS5Peer app{io, socksPort};
  const std::string echo = "127.0.0.1:" + std::to_string(startTCPEcho(io));
  auto open = app.connect();
  ASSERT_EQ(app.connectTo(*open, *socks5::Address::fromHostPort(echo)), socks5::encodeReply(socks5::repSuccess, {}));
  app.send(*open, {'h', 'i'});
  ASSERT_EQ(app.readN(*open, 2), (std::vector<std::uint8_t>{'h', 'i'}));
  const std::string udpEcho = "127.0.0.1:" + std::to_string(startUDPEcho(io));
  auto association = app.associate();
  ASSERT_NE(association.relay.port(), 0) << client->log();
  std::string got;
  for (int attempt = 0; attempt < 3 && got != udpEcho + "|ping"; ++attempt) {
    app.sendTo(*association.socket, association, udpEcho, "ping");
    got = app.receive(association);
  }
  ASSERT_EQ(got, udpEcho + "|ping");

  ASSERT_TRUE(client->signal(SIGINT));
  EXPECT_EQ(client->exitStatus(30s), 0) << client->log();
  const std::string log = client->log();
  EXPECT_TRUE(has(lastLine(log), "Client shutdown")) << log;
  EXPECT_FALSE(has(log, "did not finish in time")) << log;
  EXPECT_TRUE(server->waitLog("Client disconnected", 10s)) << server->log();
  EXPECT_TRUE(server->running());
}

// A client stopped while the server checks its password closes the
// connection it is authenticating: the server gives the check up at once
// (its program killed) instead of running it to its time limit.
TEST_F(OrderlyStop, ClientStoppedWhileAuthenticatingClosesItsConnection) {
  const std::string pids = dir.file("pids");
  serverAuth = "{ mode: 'external', config: { cmd: '" + writeHangingCheck(dir, pids) + "' } }";
  auto server = startServer("server", "");
  auto client = clientProcess();
  ASSERT_TRUE(childrenNoted(pids, 1)) << client->log() << server->log();

  ASSERT_TRUE(client->signal(SIGTERM));
  EXPECT_EQ(client->exitStatus(30s), 0) << client->log();
  EXPECT_TRUE(has(lastLine(client->log()), "Client shutdown")) << client->log();
  EXPECT_FALSE(has(client->log(), "did not finish in time")) << client->log();
  EXPECT_EQ(checksStillRunning(pids, 30s), std::vector<pid_t>{}) << server->log();
  // The record of a check that reached its time limit.
  EXPECT_FALSE(has(server->log(), "Failed to execute auth command")) << server->log();
  EXPECT_TRUE(server->running());
}

// A server that never answers: the client is stopped in its QUIC handshake,
// and still stops at once.
TEST_F(OrderlyStop, ClientStoppedDuringTheHandshakeExitsWithZero) {
  struct Socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Socket() {
      if (fd >= 0) ::close(fd);
    }
  } silent;
  ASSERT_GE(silent.fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(silent.fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  serverPort = ntohs(at.sin_port);
  auto client = clientProcess();
  pollfd first{silent.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 60000), 1) << client->log();

  ASSERT_TRUE(client->signal(SIGTERM));
  EXPECT_EQ(client->exitStatus(30s), 0) << client->log();
  EXPECT_TRUE(has(lastLine(client->log()), "Client shutdown")) << client->log();
  EXPECT_FALSE(has(client->log(), "did not finish in time")) << client->log();
}

// The server's end of a path that holds back its answers to the first
// client it hears from, which so stays in its QUIC handshake.
class AnswersHeldFromTheFirstClient final : public testing_support::PacketConnWrapper {
 public:
  explicit AnswersHeldFromTheFirstClient(std::shared_ptr<net::PacketConn> inner)
      : PacketConnWrapper(std::move(inner)) {}

  // Datagrams held back so far.
  int held() const { return held_; }

  base::Task<net::PacketResult> readFrom(std::span<std::uint8_t> buf) override {
    auto r = co_await inner_->readFrom(buf);
    if (!r.err.failed()) {
      std::lock_guard lock(mu_);
      if (!first_) first_ = r.from;
    }
    co_return r;
  }
  base::Task<net::IOResult> writeTo(std::span<const std::uint8_t> buf, const net::Endpoint& to) override {
    {
      std::lock_guard lock(mu_);
      if (first_ == to) {
        ++held_;
        co_return net::IOResult{buf.size(), {}};
      }
    }
    co_return co_await inner_->writeTo(buf, to);
  }

 private:
  std::mutex mu_;
  std::optional<net::Endpoint> first_;
  std::atomic<int> held_{0};
};

base::Task<base::Error> dialOnce(std::shared_ptr<net::PacketConn> pc, net::Endpoint to, quic::ClientTLSConfig tls,
                                 quic::Config cfg) {
  auto c = co_await quic::dial(pc, to, "velmoric.test", std::move(tls), cfg);
  if (!c) co_return c.error();
  co_await (*c)->stop();
  co_return base::Error{};
}

// A client stopped in its QUIC handshake closes the attempt, so that the
// server lets go of it at once. The server here is the QUIC layer the
// server executable runs, taking one handshake at a time and with no
// time-out that would end the first during the test: it answers a second
// client only once it has let go of the stopped one.
TEST_F(OrderlyStop, ClientStoppedDuringTheHandshakeClosesTheAttempt) {
  quic::Config cfg;
  cfg.enableDatagrams = true;
  cfg.handshakeIdleTimeout = 10min;
  cfg.maxIdleTimeout = 10min;
  cfg.maxPendingHandshakes = 1;
  auto socket = net::listenUDP(io.executor(), net::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(socket) << socket.error().text();
  auto held = std::make_shared<AnswersHeldFromTheFirstClient>(*socket);
  auto key = std::make_shared<const quic::CertifiedKey>(
      quic::CertifiedKey{readText(dir.file("cert.pem")), readText(dir.file("key.pem"))});
  auto listener = quic::listen(io.executor(), held, {{"velmoric"}, [key] { return key; }}, cfg);
  ASSERT_TRUE(listener) << listener.error().text();
  serverPort = held->localAddr().port();
  auto client = clientProcess();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (held->held() == 0 && client->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(held->held(), 0) << client->log();

  ASSERT_TRUE(client->signal(SIGTERM));
  EXPECT_EQ(client->exitStatus(30s), 0) << client->log();
  EXPECT_TRUE(has(lastLine(client->log()), "Client shutdown")) << client->log();

  quic::ClientTLSConfig tls;
  tls.alpn = {"velmoric"};
  tls.caFile = dir.file("cert.pem");
  quic::Config second = cfg;
  // Far shorter than the server's.
  second.handshakeIdleTimeout = 20s;
  auto pc = net::listenUDP(io.executor(), net::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(pc) << pc.error().text();
  auto err = io.run(dialOnce(*pc, held->localAddr(), tls, second));
  EXPECT_FALSE(err.failed()) << err.text();
  (*pc)->close();
  io.run([](std::shared_ptr<quic::Listener> l) -> base::Task<bool> {
    co_await l->stop();
    co_return true;
  }(*listener));
  held->close();
}

// What preloads the leaking library into an executable. The sanitizer's
// runtime then no longer comes first among the libraries, which it accepts
// when told.
std::vector<std::string> leakingEnvironment() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + LEAK_AT_START,
          "ASAN_OPTIONS=" + (options ? std::string(options) + ":" : std::string()) + "verify_asan_link_order=0"};
}

// In a build that checks for leaks, a leak fails the process whichever way it
// ends: stopped by a signal as when it exits after printing its version.
TEST_F(OrderlyStop, ALeakFailsAStoppedProcessAsItFailsOneThatExits) {
  // Without the update check, which would leave the process as a stop does.
  auto versionEnv = leakingEnvironment();
  versionEnv.push_back("VELMORIC_NO_CHECK=1");
  ChildProcess version({VELMORIC_EXE, "--version"}, environmentWith(versionEnv), dir.file("version.log"));
  const auto exited = version.exitStatus(60s);
  ASSERT_TRUE(exited) << version.log();
  if (!has(version.log(), "LeakSanitizer")) GTEST_SKIP() << "this build does not check for leaks";
  ASSERT_NE(*exited, 0) << version.log();
  ASSERT_TRUE(has(version.log(), "4242 byte")) << version.log();

  auto server = startServer("leaking-server", "127.0.0.1", leakingEnvironment());
  ASSERT_TRUE(server->signal(SIGTERM));
  EXPECT_EQ(server->exitStatus(60s), exited) << server->log();
  EXPECT_TRUE(has(server->log(), "Server shutdown")) << server->log();
  EXPECT_TRUE(has(server->log(), "4242 byte")) << server->log();

  server = startServer("server");
  auto client = startClient(leakingEnvironment());
  ASSERT_TRUE(client->signal(SIGINT));
  EXPECT_EQ(client->exitStatus(60s), exited) << client->log();
  EXPECT_TRUE(has(client->log(), "Client shutdown")) << client->log();
  EXPECT_TRUE(has(client->log(), "4242 byte")) << client->log();
}

// What the test harness reports while the statement runs, instead of
// failing the test with it.
template <typename Statement>
std::vector<std::string> failuresOf(Statement statement) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    statement();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < failures.size(); ++i) messages.emplace_back(failures.GetTestPartResult(i).message());
  return messages;
}

// The copy of the whole output that a failed stop names, removed from
// where it was kept; empty when the failure names none.
std::string takeKeptOutput(const std::string& failure) {
  const std::string intro = "Its whole output: ";
  const auto at = failure.rfind(intro);
  if (at == std::string::npos) return "";
  auto path = failure.substr(at + intro.size());
  path = path.substr(0, path.find('\n'));
  auto text = readText(path);
  std::filesystem::remove(path);
  return text;
}

// A test that leaves its executables running still has their leaks checked:
// each is stopped when it goes, and a leak fails the test, with the report
// and a copy of the whole output kept. A program in front of the executable
// (as the tests run it through prlimit, setpriv or ip netns exec) gives way
// to it, so the signal reaches the executable itself.
TEST_F(OrderlyStop, ALeakOfAProcessLeftRunningFailsItsTest) {
  const struct {
    const char* name;
    std::vector<std::string> prefix;
  } cases[] = {{"directly", {}}, {"through prlimit", {"/usr/bin/prlimit", "--core=0", "--"}}};
  writeText(dir.file("server.json5"), "{ listen: '127.0.0.1:" + std::to_string(serverPort) + "', cert: '" +
                                          dir.file("cert.pem") + "', key: '" + dir.file("key.pem") +
                                          "', auth: { mode: 'passwords', config: ['pw'] } }");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir.file(std::string("leaking-") + (c.prefix.empty() ? "direct" : "prefixed") + ".log");
    auto server = std::make_unique<VelmoricProcess>("server", dir.file("server.json5"), log,
                                                    VelmoricOptions{.prefix = c.prefix, .env = leakingEnvironment()});
    ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
    const auto failures = failuresOf([&] { server.reset(); });
    const std::string output = readText(log);
    std::vector<std::string> kept;
    for (const auto& f : failures) kept.push_back(takeKeptOutput(f));
    ASSERT_TRUE(has(output, "Server shutdown")) << "not stopped in order:\n" << output;
    if (!has(output, "LeakSanitizer")) GTEST_SKIP() << "this build does not check for leaks";
    ASSERT_EQ(failures.size(), 1u) << output;
    EXPECT_TRUE(has(failures[0], "LeakSanitizer")) << failures[0];
    EXPECT_TRUE(has(failures[0], "4242 byte")) << failures[0];
    EXPECT_TRUE(has(failures[0], "SUMMARY: ")) << failures[0];
    EXPECT_EQ(kept[0], output) << failures[0];
  }
}

// A stop that hangs fails the test too, and what hangs is killed rather
// than left behind.
TEST_F(OrderlyStop, AStopThatHangsFailsItsTestAndEndsTheProcess) {
  ChildProcess stubborn({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, environmentWith({}),
                        dir.file("stubborn.log"));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!has(stubborn.log(), "ready") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(has(stubborn.log(), "ready"));
  const auto failures = failuresOf([&] { stopChecked(stubborn, 1s); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(has(failures[0], "did not end within 1 s of SIGTERM")) << failures[0];
  EXPECT_EQ(takeKeptOutput(failures[0]), "ready\n") << failures[0];
  EXPECT_EQ(stubborn.exitStatus(0s), 128 + SIGKILL);
}

// Sockets of this host connected to 127.0.0.1:port, in any state but
// TIME_WAIT: a closed one still counts while the kernel holds data for it.
std::size_t connectionsTo(std::uint16_t port) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::size_t n = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream f(line);
    std::string slot, local, rem, state;
    f >> slot >> local >> rem >> state;
    n += rem == remote && state != "06";
  }
  return n;
}

// Waits (bounded) until connectionsTo(port) is n.
bool waitConnectionsTo(std::uint16_t port, std::size_t n, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (connectionsTo(port) != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  return connectionsTo(port) == n;
}

std::size_t countLines(const std::string& text, const std::string& a, const std::string& b) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += has(line, a) && has(line, b);
  return n;
}

// A relay whose destination neither reads nor writes waits on the
// destination's socket in both directions, never on the client's
// connection. When the client goes, by a signal or killed (the server then
// learns of it at its idle time-out), the server still ends every relay it
// carried for it: it closes the connections it dialled, with whatever they
// held, and records each relay's end.
TEST_F(OrderlyStop, AClientsEndClosesTheConnectionsTheServerDialledForIt) {
  constexpr std::size_t relays = 6;
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    StalledDestination dest;
    auto server = startServer(sig == SIGTERM ? "server-term" : "server-kill", "");
    auto client = startClient();
    std::vector<int> apps;
    for (std::size_t i = 0; i < relays; ++i) apps.push_back(socks5ConnectTo(socksPort, dest.port()));
    for (int fd : apps) ASSERT_GE(fd, 0) << client->log();
    ASSERT_TRUE(dest.waitAccepted(relays));
    // Until no relay takes more: the server's writes to the destination
    // block with its send buffers full.
    for (int round = 0, still = 0; round < 120 && still < 2; ++round) {
      std::size_t moved = 0;
      for (int fd : apps) moved += writeUntilStalled(fd, 1 << 20, 100ms, 2s);
      still = moved == 0 ? still + 1 : 0;
    }
    ASSERT_EQ(connectionsTo(dest.port()), relays);

    ASSERT_TRUE(client->signal(sig));
    EXPECT_EQ(client->exitStatus(30s), sig == SIGTERM ? 0 : 128 + SIGKILL) << client->log();
    EXPECT_TRUE(server->waitLog("Client disconnected", 60s)) << server->log();
    EXPECT_TRUE(waitConnectionsTo(dest.port(), 0, 3s)) << connectionsTo(dest.port()) << " still open";
    const std::string dst = "[dst:127.0.0.1:" + std::to_string(dest.port()) + "]";
    EXPECT_EQ(countLines(server->log(), "TCP error", dst), relays) << server->log();
    for (int fd : apps) ::close(fd);
    ASSERT_TRUE(server->signal(SIGTERM));
    EXPECT_EQ(server->exitStatus(30s), 0) << server->log();
  }
}

// The emulated-TCP carrier changes the packet filter, so its ends run in
// network namespaces of the test's own (root only): the server in b, a
// client in a.
class OrderlyStopFakeTCP : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces, raw sockets and iptables";
    ASSERT_TRUE(ns.ready);
    ASSERT_EQ(writeServerCertificate(dir), "");
  }

  std::unique_ptr<VelmoricProcess> startServer(std::vector<std::string> env = {},
                                               const std::string& listen = "10.77.0.2:36731") {
    writeText(dir.file("server.json5"), "{ listen: '" + listen + "', protocol: 'faketcp', cert: '" +
                                            dir.file("cert.pem") + "', key: '" + dir.file("key.pem") +
                                            "', auth: { mode: 'passwords', config: ['pw'] } }");
    auto p = std::make_unique<VelmoricProcess>("server", dir.file("server.json5"), dir.file("server.log"),
                                               VelmoricOptions{.netns = ns.b, .env = std::move(env)});
    EXPECT_TRUE(p->waitLog("Server up and running")) << p->log();
    return p;
  }

  std::unique_ptr<VelmoricProcess> startClient(const std::string& server) {
    writeText(dir.file("client.json5"), "{ server: '" + server +
                                            "', protocol: 'faketcp', server_name: 'velmoric.test', ca: '" +
                                            dir.file("cert.pem") +
                                            "', auth_str: 'pw', up_mbps: 100, down_mbps: 100, retry: 20, "
                                            "retry_interval: 1, socks5: { listen: '127.0.0.1:1080' } }");
    auto p = std::make_unique<VelmoricProcess>("client", dir.file("client.json5"), dir.file("client.log"),
                                               VelmoricOptions{.netns = ns.a});
    EXPECT_TRUE(p->waitLog("Connected")) << p->log();
    return p;
  }

  // Chain OUTPUT as "iptables -S" and "ip6tables -S" list it, in order.
  static std::string chain(const std::string& netns) {
    std::string listed;
    for (const char* cmd : {"iptables", "ip6tables"}) {
      listed += runShell("ip netns exec " + netns + " " + cmd + " -w -S OUTPUT").out;
    }
    return listed;
  }

  // Whether the server's rule of either family is in the packet filter.
  bool ruleInPlace() { return has(chain(ns.b), "--sport 36731"); }

  // A stand-in for both rule commands, first on the PATH it returns: it
  // runs the shell commands given for a delete or an add (of either kind),
  // then the real command, and notes each call in calls.log.
  std::string standIn(const std::string& onDelete, const std::string& onAdd = ":") {
    for (const char* name : {"iptables", "ip6tables"}) {
      const auto path = dir.file(name);
      writeText(path, "#!/bin/sh\necho \"${0##*/} $*\" >> '" + dir.file("calls.log") + "'\ncase \" $* \" in\n" +
                          "  *' -D '*) " + onDelete + " ;;\n  *' -A '*|*' -I '*) " + onAdd + " ;;\nesac\n" +
                          "exec /usr/sbin/" + name + " \"$@\"\n");
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    return "PATH=" + dir.path().string() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  }

  // Each delete sleeps seconds before it runs.
  std::string slowDeletes(int seconds) { return standIn("sleep " + std::to_string(seconds)); }

  // The calls of the stand-in that contain part.
  int calls(const std::string& part) {
    std::ifstream in(dir.file("calls.log"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += has(line, part) ? 1 : 0;
    return n;
  }

  NamespacePair ns;
  TempDir dir;
};

// Its listener ends its own tasks when the QUIC layer stops, like the UDP
// carrier's: nothing is left to the steps' time limit.
TEST_F(OrderlyStopFakeTCP, ServerStopsAtOnceAndDeletesItsRules) {
  auto server = startServer();
  ASSERT_TRUE(ruleInPlace()) << server->log();
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->signal(SIGTERM));
  EXPECT_EQ(server->exitStatus(30s), 0) << server->log();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s) << "the steps' own time limit";
  EXPECT_FALSE(has(server->log(), "did not finish in time")) << server->log();
  EXPECT_TRUE(has(lastLine(server->log()), "Server shutdown")) << server->log();
  EXPECT_FALSE(ruleInPlace());
}

// A user who does not wait for the stop still leaves the packet filter as
// it was, and the process ends by that signal. The deletes are slowed down,
// so that the second signal comes while the first stop deletes the rules.
TEST_F(OrderlyStopFakeTCP, SecondSignalDuringTheStopStillDeletesTheRules) {
  auto server = startServer({slowDeletes(2)});
  ASSERT_TRUE(ruleInPlace()) << server->log();
  ASSERT_TRUE(server->signal(SIGINT));
  ASSERT_TRUE(server->waitLog("Received signal", 30s)) << server->log();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(server->signal(SIGINT)) << server->log();
  const auto status = server->exitStatus(60s);
  ASSERT_TRUE(status) << server->log();
  EXPECT_EQ(*status, 128 + SIGINT) << server->log();
  EXPECT_FALSE(has(server->log(), "Server shutdown")) << server->log();
  EXPECT_FALSE(ruleInPlace()) << server->log();
}

// The removal at the end has one time bound for all rules: a slow command
// must not use up the time of the next one (the server has a rule of each
// family).
TEST_F(OrderlyStopFakeTCP, SlowRuleCommandsStillDeleteEveryRule) {
  auto server = startServer({slowDeletes(6)});
  ASSERT_TRUE(ruleInPlace()) << server->log();
  ASSERT_TRUE(server->signal(SIGTERM));
  EXPECT_EQ(server->exitStatus(60s), 0) << server->log();
  EXPECT_FALSE(ruleInPlace()) << chain(ns.b) << server->log();
  EXPECT_FALSE(has(server->log(), "Failed to delete a packet filter rule")) << server->log();
}

// A rule the packet filter will not delete (the operator flushed the chain,
// or a firewall reload did) is given up after a few tries, with one record
// for each rule, and the stop does not wait for the time limit.
TEST_F(OrderlyStopFakeTCP, RuleThatCannotBeDeletedIsGivenUpAtOnce) {
  auto server =
      startServer({standIn("echo \"${0##*/}: Bad rule (does a matching rule exist in that chain?).\" >&2; exit 1")});
  ASSERT_TRUE(ruleInPlace()) << server->log();
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->signal(SIGTERM));
  EXPECT_EQ(server->exitStatus(60s), 0) << server->log();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s) << "the stop waited for the rules' time limit";
  EXPECT_LE(calls(" -D "), 10) << server->log();
  for (const char* cmd : {"iptables -t filter", "ip6tables -t filter"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(countLines(server->log(), "Failed to delete a packet filter rule", cmd), 1u) << server->log();
  }
  EXPECT_TRUE(has(lastLine(server->log()), "Server shutdown")) << server->log();
}

// The connection works without its rule, but the operator learns why the
// rule is not there: in the command's own words.
TEST_F(OrderlyStopFakeTCP, RuleThatCannotBeAddedIsLoggedWithTheCommandsMessage) {
  auto server = startServer({standIn(
      ":", "echo \"${0##*/} v1.8.7: Couldn't load match \\`comment':No such file or directory\" >&2; exit 2")});
  EXPECT_FALSE(ruleInPlace()) << server->log();
  for (const char* cmd : {"iptables", "ip6tables"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(countLines(server->log(), "Failed to add a packet filter rule",
                         std::string(cmd) + " v1.8.7: Couldn't load match `comment':No such file or directory"),
              1u)
        << server->log();
  }
  ASSERT_TRUE(server->signal(SIGTERM));
  EXPECT_EQ(server->exitStatus(30s), 0) << server->log();
  EXPECT_EQ(calls(" -D "), 0) << "a rule that was never added was deleted";
}

// The stopping end says goodbye with a segment of the emulated stream, while
// the rules that drop the kernel connections' own segments are still in
// place: no segment with TTL or hop limit 1 crosses the wire, whichever end
// stops.
TEST_F(OrderlyStopFakeTCP, StopLetsNoSegmentOfTheSilencedConnectionOut) {
  const struct {
    const char* name;
    const char* listen;
    bool clientStops;
  } cases[] = {{"client, IPv4", "10.77.0.2:36731", true},
               {"client, IPv6", "[fd77::2]:36731", true},
               {"server, IPv4", "10.77.0.2:36731", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startServer({}, c.listen);
    auto client = startClient(c.listen);
    conns_test::Sniffer wire(ns.a, ns.vethA);
    ASSERT_TRUE(wire.ready());
    auto& stopping = c.clientStops ? client : server;
    ASSERT_TRUE(stopping->signal(SIGTERM));
    EXPECT_EQ(stopping->exitStatus(30s), 0) << stopping->log();

    // The stopped end's closing segment, then a moment for what would follow it.
    std::vector<conns_test::SniffedSegment> seen;
    const auto closingFrom = [&](const conns_test::SniffedSegment& s) {
      return (s.header.flags & (faketcp::fin | faketcp::rst)) && s.outgoing == c.clientStops;
    };
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until && std::none_of(seen.begin(), seen.end(), closingFrom);) {
      for (auto& s : wire.take(36731)) seen.push_back(std::move(s));
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);
    for (auto& s : wire.take(36731)) seen.push_back(std::move(s));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), closingFrom)) << "the stopping end did not end the connection";
    std::string silenced;
    for (const auto& s : seen) {
      if (s.hopLimit > 1) continue;
      silenced += std::string(s.outgoing ? " client" : " server") + (s.header.flags & faketcp::fin   ? " FIN"
                                                                     : s.header.flags & faketcp::rst ? " RST"
                                                                                                     : " ACK");
    }
    EXPECT_EQ(silenced, "") << "segments with TTL 1 on the wire";
    auto& other = c.clientStops ? server : client;
    ASSERT_TRUE(other->signal(SIGTERM));
    EXPECT_EQ(other->exitStatus(30s), 0) << other->log();
  }
}

}  // namespace
