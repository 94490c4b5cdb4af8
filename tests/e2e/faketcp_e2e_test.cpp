// The executable on both ends over emulated TCP, each in its own network
// namespace: a download through the client's SOCKS5 entry point arrives byte
// for byte, with and without an obfuscation key, on a server listening on
// the wildcard address too; kernel connections that carry no client, data
// or not, cost the server little and never keep a client out; a dial gives
// up in time; strangers' segments neither end a client's flow, nor grow the
// server, nor steer where an end sends from or the numbers it sends with; a
// stopped client leaves no kernel connection behind on either end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "../conns/sniffer.h"
#include "base/program.h"
#include "conns/faketcp/segment.h"
#include "file_text.h"
#include "in_namespace.h"
#include "netns_pair.h"
#include "program.h"
#include "run_task.h"
#include "temp_dir.h"
#include "velmoric_process.h"

// The children are separate processes; nothing of theirs is this test's leak.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr std::size_t kDownload = 16u << 20;

std::uint8_t patternAt(std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A TCP socket created inside the namespace (it stays there afterwards).
int socketIn(const std::string& ns) {
  InNamespace in(ns);
  if (!in.entered) return -1;
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool sendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool recvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The processes living in a namespace (only the ones this test started).
std::vector<pid_t> pidsIn(const std::string& ns) {
  auto r = testing_support::runTask(base::runProgram("ip", {"netns", "pids", ns}));
  std::vector<pid_t> pids;
  if (!r) return pids;
  std::istringstream in(r->output);
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// Whether the namespace's chain OUTPUT holds a rule with all of parts that
// the executable appended: its comment names it.
bool hasOwnRule(const std::string& ns, const std::vector<std::string>& parts) {
  auto r = testing_support::runTask(base::runProgram("ip", {"netns", "exec", ns, "iptables", "-w", "-S", "OUTPUT"}));
  if (!r) return false;
  std::istringstream lines(r->output);
  for (std::string line; std::getline(lines, line);) {
    bool all = line.find("--comment \"velmoric pid ") != std::string::npos;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

struct Carrier {
  const char* name;
  std::string obfs;
  int mbps;  // both ends, both ways
};

void PrintTo(const Carrier& c, std::ostream* os) { *os << c.name; }

class FakeTCPProcesses : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces, raw sockets and iptables";
    ASSERT_TRUE(ns.ready);
    ASSERT_EQ(writeServerCertificate(dir), "");
  }

  std::unique_ptr<VelmoricProcess> start(const std::string& netns, const std::string& mode, const std::string& config,
                                         std::vector<std::string> prefix = {}, std::vector<std::string> env = {}) {
    writeText(dir.file(mode + ".json5"), config);
    return std::make_unique<VelmoricProcess>(
        mode, dir.file(mode + ".json5"), dir.file(mode + ".log"),
        VelmoricOptions{.netns = netns, .prefix = std::move(prefix), .env = std::move(env)});
  }

  std::unique_ptr<VelmoricProcess> startServer(const std::string& listen, const std::string& obfs = "",
                                               std::vector<std::string> prefix = {},
                                               std::vector<std::string> env = {}) {
    return start(ns.b, "server",
                 "{ listen: '" + listen + "', protocol: 'faketcp', cert: '" + dir.file("cert.pem") + "', key: '" +
                     dir.file("key.pem") + "', obfs: '" + obfs + "', auth: { mode: 'passwords', config: ['pw'] } }",
                 std::move(prefix), std::move(env));
  }

  // A client in namespace a with its SOCKS5 entry point on 127.0.0.1:1080.
  std::unique_ptr<VelmoricProcess> startClient(const std::string& server, const std::string& obfs = "", int mbps = 40,
                                               int retry = 20) {
    const auto rate = std::to_string(mbps);
    return start(ns.a, "client",
                 "{ server: '" + server + "', protocol: 'faketcp', server_name: 'velmoric.test', ca: '" +
                     dir.file("cert.pem") + "', auth_str: 'pw', obfs: '" + obfs + "', up_mbps: " + rate +
                     ", down_mbps: " + rate + ", retry: " + std::to_string(retry) +
                     ", retry_interval: 1, socks5: { listen: '127.0.0.1:1080' } }");
  }

  // Downloads bytes from a source on the server's loopback through the
  // client's SOCKS5 entry point; empty when they all arrived in order,
  // otherwise what went wrong.
  std::string socks5Download(std::size_t bytes) {
    Fd listener{socketIn(ns.b)};
    if (listener.fd < 0) return "no source socket";
    auto any = loopback(0);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener.fd, 1) != 0) {
      return "source not listening";
    }
    socklen_t len = sizeof any;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&any), &len);
    const std::uint16_t dataPort = ntohs(any.sin_port);
    std::thread source([fd = listener.fd, bytes] {
      Fd c{::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)};
      if (c.fd < 0) return;
      std::vector<std::uint8_t> chunk(64 << 10);
      for (std::size_t off = 0; off < bytes; off += chunk.size()) {
        const auto n = std::min(chunk.size(), bytes - off);
        for (std::size_t i = 0; i < n; ++i) chunk[i] = patternAt(off + i);
        if (!sendAll(c.fd, chunk.data(), n)) return;
      }
    });
    struct Join {
      std::thread& t;
      int fd;
      ~Join() {
        ::shutdown(fd, SHUT_RDWR);
        t.join();
      }
    } join{source, listener.fd};

    Fd socks{socketIn(ns.a)};
    if (socks.fd < 0) return "no SOCKS5 socket";
    timeval tv{120, 0};
    ::setsockopt(socks.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto proxy = loopback(1080);
    if (::connect(socks.fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) return "SOCKS5 connect failed";
    const std::uint8_t hello[] = {5, 1, 0};
    std::uint8_t reply[10];
    if (!sendAll(socks.fd, hello, sizeof hello) || !recvAll(socks.fd, reply, 2) || reply[1] != 0) {
      return "SOCKS5 method refused";
    }
    const std::uint8_t connect[] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(dataPort >> 8), static_cast<std::uint8_t>(dataPort)};
    if (!sendAll(socks.fd, connect, sizeof connect) || !recvAll(socks.fd, reply, 10)) return "no SOCKS5 reply";
    if (reply[1] != 0) return "SOCKS5 reply " + std::to_string(reply[1]);

    std::vector<std::uint8_t> got(bytes);
    if (!recvAll(socks.fd, got.data(), got.size())) return "download cut short";
    for (std::size_t i = 0; i < bytes; ++i) {
      if (got[i] != patternAt(i)) return "first wrong byte at " + std::to_string(i);
    }
    return "";
  }

  NamespacePair ns;
  TempDir dir;
};

class FakeTCPEndToEnd : public FakeTCPProcesses, public testing::WithParamInterface<Carrier> {};

TEST_P(FakeTCPEndToEnd, CarriesASocks5DownloadByteExact) {
  const std::string obfs = GetParam().obfs;
  auto server = startServer("10.77.0.2:36712", obfs);
  auto client = startClient("10.77.0.2:36712", obfs, GetParam().mbps);
  ASSERT_TRUE(client->waitLog("Connected")) << client->log() << server->log();

  // While connected, each side has its rule.
  EXPECT_TRUE(hasOwnRule(ns.a, {"-d 10.77.0.2/32", "--ttl-eq 1", "--dport 36712", "-j DROP"}));
  EXPECT_TRUE(hasOwnRule(ns.b, {"--ttl-eq 1", "--sport 36712", "-j DROP"}));

  EXPECT_EQ(socks5Download(kDownload), "") << client->log() << server->log();

  // An orderly end deletes the rule the client appended and exits with 0.
  const auto pids = pidsIn(ns.a);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGTERM), 0);
  EXPECT_EQ(client->exitStatus(30s), 0) << client->log();
  EXPECT_FALSE(hasOwnRule(ns.a, {"-d 10.77.0.2/32", "--ttl-eq 1", "--dport 36712", "-j DROP"}));
}

// The fast one sends faster than the receiving end may keep up with: what it
// cannot take must be lost and sent again, never end the connection.
INSTANTIATE_TEST_SUITE_P(Carriers, FakeTCPEndToEnd,
                         testing::Values(Carrier{"Bare", "", 40}, Carrier{"Obfuscated", "e2e-obfuscation-key", 40},
                                         Carrier{"FastBare", "", 800}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server listening on the wildcard address, however it is written, serves a
// client of either family: the handshake completes and a download arrives.
TEST_F(FakeTCPProcesses, WildcardListenerServesClientsOfBothFamilies) {
  const struct {
    const char* listen;
    const char* port;
  } listens[] = {{":", "36731"}, {"0.0.0.0:", "36732"}, {"[::]:", "36733"}};
  for (const auto& l : listens) {
    SCOPED_TRACE(l.listen);
    auto server = startServer(std::string(l.listen) + l.port);
    ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
    for (const char* host : {"10.77.0.2", "[fd77::2]"}) {
      SCOPED_TRACE(host);
      auto client = startClient(std::string(host) + ":" + l.port, "", 40, 2);
      ASSERT_TRUE(client->waitLog("Connected")) << client->log() << server->log();
      ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log();
      EXPECT_EQ(socks5Download(1u << 20), "") << client->log() << server->log();
    }
  }
}

// The chain of both families in the namespace, as "-S" lists it, in order.
std::string chains(const std::string& netns, const std::string& chain) {
  std::string listed;
  for (const char* cmd : {"iptables", "ip6tables"}) {
    listed += runCommandLine("ip netns exec " + netns + " " + cmd + " -w -S " + chain).out;
  }
  return listed;
}

// The packets the rules of chain INPUT in the namespace have counted.
long countedIn(const std::string& netns, const char* cmd) {
  auto r = runCommandLine("ip netns exec " + netns + " " + cmd +
                          " -w -L INPUT -v -x -n | awk 'NR > 2 { n += $1 } END { print n + 0 }'");
  return r.status == 0 ? std::stol(r.out) : -1;
}

// Many an operator's chain OUTPUT lets the segments of established
// connections through before anything else: the rules that silence the
// kernel connections must take effect all the same, so that none of their
// segments (TTL or hop limit 1) reaches the other end during a download.
// Once both ends have stopped, each chain is as the operator had it.
TEST_F(FakeTCPProcesses, OperatorsAcceptOfEstablishedConnectionsLetsNoSilencedSegmentOut) {
  for (const auto& netns : {ns.a, ns.b}) {
    for (const char* cmd : {"iptables", "ip6tables"}) {
      ASSERT_TRUE(NamespacePair::in(netns, {cmd, "-w", "-A", "OUTPUT", "-p", "udp", "--dport", "9", "-j", "DROP"}));
      ASSERT_TRUE(NamespacePair::in(netns, {cmd, "-w", "-I", "OUTPUT", "1", "-m", "conntrack", "--ctstate",
                                            "ESTABLISHED,RELATED", "-j", "ACCEPT"}));
    }
  }
  const std::string before = chains(ns.a, "OUTPUT") + chains(ns.b, "OUTPUT");
  const struct {
    const char* family;
    const char* cmd;
    std::vector<std::string> hopLimitOne;
    const char* server;
  } cases[] = {{"IPv4", "iptables", {"-m", "ttl", "--ttl-eq", "1"}, "10.77.0.2:36761"},
               {"IPv6", "ip6tables", {"-m", "hl", "--hl-eq", "1"}, "[fd77::2]:36761"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    // Counted where they arrive: from the server in a, from the client in b.
    for (const auto& [netns, port] : {std::pair{ns.a, "--sport"}, std::pair{ns.b, "--dport"}}) {
      std::vector<std::string> count{c.cmd, "-w", "-A", "INPUT", "-p", "tcp", port, "36761"};
      count.insert(count.end(), c.hopLimitOne.begin(), c.hopLimitOne.end());
      ASSERT_TRUE(NamespacePair::in(netns, count));
    }
    auto server = startServer(":36761");
    ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
    auto client = startClient(c.server, "", 40, 2);
    ASSERT_TRUE(client->waitLog("Connected")) << client->log() << server->log();
    ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log();
    EXPECT_EQ(socks5Download(2u << 20), "") << client->log() << server->log();
    EXPECT_EQ(countedIn(ns.a, c.cmd), 0) << "segments with hop limit 1 from the server";
    EXPECT_EQ(countedIn(ns.b, c.cmd), 0) << "segments with hop limit 1 from the client";
    // Each end has the rules its addresses call for, and no other.
    for (auto* p : {&client, &server}) {
      EXPECT_EQ((*p)->log().find("packet filter rule"), std::string::npos) << (*p)->log();
    }

    for (auto* p : {&client, &server}) {
      ASSERT_TRUE((*p)->signal(SIGTERM));
      EXPECT_EQ((*p)->exitStatus(30s), 0) << (*p)->log();
    }
    EXPECT_EQ(chains(ns.a, "OUTPUT") + chains(ns.b, "OUTPUT"), before);
    for (const auto& netns : {ns.a, ns.b}) ASSERT_TRUE(NamespacePair::in(netns, {c.cmd, "-w", "-F", "INPUT"}));
  }
}

// The server's descriptors: the entries of /proc/<pid>/fd, -1 when it is gone.
int descriptorsOf(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Lines of `ss -Htan <filter>` in the namespace.
int socketsIn(const std::string& netns, const std::string& filter) {
  auto r = runCommandLine("ip netns exec " + netns + " ss -Htan " + filter);
  int n = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) n += line.empty() ? 0 : 1;
  return n;
}

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// Kernel connections opened to the server's port from namespace a (by the
// test, not a client); closed with the object.
struct KernelConns {
  // From the address from when given, else from the one the route picks.
  bool open(const std::string& netns, std::uint16_t port, int count, const char* from = nullptr) {
    InNamespace in(netns);
    if (!in.entered) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (from) ::inet_pton(AF_INET, from, &local.sin_addr);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fds.push_back(fd);
      if (from && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    }
    return true;
  }
  void closeAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  ~KernelConns() { closeAll(); }
  std::vector<int> fds;
};

// Kernel connections that open and close, many more than the server has
// descriptors for, are let go at their end: the server answers each FIN with
// its own, which passes the rule, and a real client connects afterwards. A
// client's own is let go when it stops, though the server's kernel, having
// taken emulated data, no longer accepts that client's FIN.
TEST_F(FakeTCPProcesses, ClosedKernelConnectionsAreLetGoAtTheirEnd) {
  auto server = startServer(":36741", "", {"/usr/bin/prlimit", "--nofile=64:64", "--"});
  ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
  const auto pids = pidsIn(ns.b);
  ASSERT_EQ(pids.size(), 1u);
  const int before = descriptorsOf(pids[0]);
  ASSERT_GT(before, 0);

  for (int round = 0; round < 10; ++round) {
    KernelConns flood;
    ASSERT_TRUE(flood.open(ns.a, 36741, 30)) << std::strerror(errno);
  }
  const std::string unanswered = "state fin-wait-1 state fin-wait-2 '( dport = :36741 )'";
  EXPECT_TRUE(eventually([&] { return socketsIn(ns.a, unanswered) == 0; }))
      << socketsIn(ns.a, unanswered) << " connections wait for the server's FIN or its acknowledgement";
  EXPECT_TRUE(eventually([&] { return descriptorsOf(pids[0]) <= before; }))
      << descriptorsOf(pids[0]) << " descriptors, " << before << " before the connections";

  auto client = startClient("10.77.0.2:36741", "", 40, 2);
  ASSERT_TRUE(client->waitLog("Connected", 30s)) << client->log() << server->log();
  ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log();
  EXPECT_EQ(socks5Download(1u << 20), "") << client->log() << server->log();

  const auto clientPIDs = pidsIn(ns.a);
  ASSERT_EQ(clientPIDs.size(), 1u);
  ASSERT_EQ(::kill(clientPIDs[0], SIGTERM), 0);
  EXPECT_EQ(client->exitStatus(30s), 0) << client->log();
  EXPECT_TRUE(eventually([&] { return descriptorsOf(pids[0]) <= before; }))
      << descriptorsOf(pids[0]) << " descriptors after the client stopped, " << before << " before it came";
}

// The local ports of the kernel connections to port that a velmoric process
// in the namespace holds.
std::vector<std::string> velmoricConns(const std::string& netns, std::uint16_t port) {
  auto r = runCommandLine("ip netns exec " + netns +
                          " ss -Htanp state established '( dport = :" + std::to_string(port) + " )'");
  std::vector<std::string> local;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("((\"velmoric\"") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string recvQ, sendQ, addr;
    fields >> recvQ >> sendQ >> addr;
    local.push_back(addr);
  }
  return local;
}

// Kernel connections that never carry a client are held in limited
// numbers: the ones from an address that have waited longest make room for
// newer ones, so a crowd of idle connections from the client's own address
// keeps neither the server's descriptors nor the client. Once the client's
// handshake has vouched for its connection, newer idle ones no longer close
// it.
TEST_F(FakeTCPProcesses, IdleKernelConnectionsMakeRoomForAClient) {
  auto server = startServer(":36742");
  ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
  const auto pids = pidsIn(ns.b);
  ASSERT_EQ(pids.size(), 1u);
  const int before = descriptorsOf(pids[0]);
  ASSERT_GT(before, 0);

  constexpr int idle = 200, perAddress = 16;
  KernelConns flood;
  ASSERT_TRUE(flood.open(ns.a, 36742, idle)) << std::strerror(errno);
  const std::string closedByServer = "state close-wait '( dport = :36742 )'";
  // Once the server has taken them all, it holds the newest of them.
  EXPECT_TRUE(eventually([&] { return socketsIn(ns.a, closedByServer) == idle - perAddress; }))
      << socketsIn(ns.a, closedByServer) << " of " << idle << " idle connections closed by the server";
  EXPECT_LE(descriptorsOf(pids[0]), before + perAddress);
  for (int i = 0; i < idle; ++i) {
    char c;
    const bool closed = ::recv(flood.fds[static_cast<std::size_t>(i)], &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    EXPECT_EQ(closed, i < idle - perAddress) << "connection " << i;
  }

  auto client = startClient("10.77.0.2:36742", "", 40, 2);
  ASSERT_TRUE(client->waitLog("Connected", 30s)) << client->log() << server->log();
  ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log();
  EXPECT_EQ(socks5Download(1u << 20), "") << client->log() << server->log();
  const auto own = velmoricConns(ns.a, 36742);
  ASSERT_EQ(own.size(), 1u);

  // As many again as one address may hold: they close every older idle one,
  // and would close the client's next if it still counted as idle.
  KernelConns more;
  ASSERT_TRUE(more.open(ns.a, 36742, perAddress)) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return socketsIn(ns.a, closedByServer) == idle; }))
      << socketsIn(ns.a, closedByServer) << " of " << idle << " older idle connections closed by the server";
  EXPECT_EQ(socks5Download(1u << 20), "") << client->log() << server->log();
  EXPECT_EQ(velmoricConns(ns.a, 36742), own) << "the client's connection was replaced";
}

// Idle kernel connections from several addresses, within the caps but more
// than the server has descriptors for: the one that has waited longest is
// closed to make room for the next, so they keep no client out.
TEST_F(FakeTCPProcesses, IdleKernelConnectionsMakeRoomWhenDescriptorsRunOut) {
  auto server = startServer(":36743", "", {"/usr/bin/prlimit", "--nofile=64:64", "--"});
  ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
  KernelConns flood;
  for (const char* from : {"10.77.0.100", "10.77.0.101", "10.77.0.102", "10.77.0.103"}) {
    ASSERT_TRUE(NamespacePair::in(ns.a, {"ip", "addr", "add", std::string(from) + "/24", "dev", ns.vethA}));
    ASSERT_TRUE(flood.open(ns.a, 36743, 16, from)) << std::strerror(errno);
  }
  EXPECT_TRUE(eventually([&] { return socketsIn(ns.a, "state close-wait '( dport = :36743 )'") > 0; }))
      << "no idle connection was closed";

  // The server may have no descriptor left for a destination: the
  // connection itself is what counts here.
  auto client = startClient("10.77.0.2:36743", "", 40, 2);
  EXPECT_TRUE(client->waitLog("Connected", 30s)) << client->log() << server->log();
}

// Extra addresses for namespace a, 10.77.0.100 on, for connections that come
// from many places.
std::vector<std::string> addAddresses(const NamespacePair& ns, int count) {
  std::vector<std::string> added;
  for (int i = 0; i < count; ++i) {
    const auto a = "10.77.0." + std::to_string(100 + i);
    if (!NamespacePair::in(ns.a, {"ip", "addr", "add", a + "/24", "dev", ns.vethA})) return {};
    added.push_back(a);
  }
  return added;
}

// Connections that have finished their handshake and wait for the server to
// accept them; -1 when the listener cannot be found.
int acceptQueue(const std::string& netns, std::uint16_t port) {
  auto r = runCommandLine("ip netns exec " + netns + " ss -Hltn 'sport = :" + std::to_string(port) + "'");
  std::istringstream line(r.out);
  std::string state;
  int queued = -1;
  line >> state >> queued;
  return state == "LISTEN" ? queued : -1;
}

// The server has closed its end of fd.
bool endedByServer(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// Data on a kernel connection is no sign of a client: a byte sent on each
// idle connection just after the server took it leaves the connection as
// idle as before, so a crowd of them from many addresses, more than the
// server has descriptors for, is still capped and keeps no client out.
TEST_F(FakeTCPProcesses, IdleKernelConnectionsThatSendDataAreStillCapped) {
  constexpr std::uint16_t port = 36744;
  auto server = startServer(":36744", "", {"/usr/bin/prlimit", "--nofile=400:400", "--"});
  ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
  const auto from = addAddresses(ns, 40);
  ASSERT_EQ(from.size(), 40u);

  // 15 from each address, under the cap of one address, 600 in all.
  KernelConns flood;
  for (int round = 0; round < 15; ++round) {
    const auto first = flood.fds.size();
    for (const auto& a : from) ASSERT_TRUE(flood.open(ns.a, port, 1, a.c_str())) << std::strerror(errno);
    // A server that has run out of descriptors takes no more: the rest wait.
    if (!eventually([&] { return acceptQueue(ns.b, port) == 0; }, 10s)) break;
    for (auto i = first; i < flood.fds.size(); ++i) ::send(flood.fds[i], "x", 1, MSG_NOSIGNAL);
  }
  const std::string open = "state established '( dport = :36744 )'";
  EXPECT_TRUE(eventually([&] { return socketsIn(ns.a, open) <= 256; }))
      << socketsIn(ns.a, open) << " of " << flood.fds.size() << " idle connections held by the server";

  auto client = startClient("10.77.0.2:36744", "", 40, 2);
  ASSERT_TRUE(client->waitLog("Connected", 30s)) << client->log() << server->log();
  ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log();
  EXPECT_EQ(socks5Download(1u << 20), "") << client->log() << server->log();
}

// At the cap on idle connections in all, a crowd from many addresses makes
// room from its own: a lone connection from another address, as a client's
// is between the server taking it and the client's handshake, stays open
// however many more the crowd opens.
TEST_F(FakeTCPProcesses, IdleKernelConnectionsFromACrowdSpareALoneOne) {
  constexpr std::uint16_t port = 36745;
  auto server = startServer(":36745");
  ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
  const auto from = addAddresses(ns, 20);
  ASSERT_EQ(from.size(), 20u);

  KernelConns crowd, lone;
  auto crowdRounds = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      for (const auto& a : from) {
        if (!crowd.open(ns.a, port, 1, a.c_str())) return false;
      }
    }
    return eventually([&] { return acceptQueue(ns.b, port) == 0; });
  };
  // 5 from each address before the lone one and 14 after: more than 256
  // after it, which would reach it if the one that has waited longest went
  // first. The server never holds 16 from one address.
  ASSERT_TRUE(crowdRounds(5)) << std::strerror(errno);
  ASSERT_TRUE(lone.open(ns.a, port, 1)) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return acceptQueue(ns.b, port) == 0; }));
  ASSERT_TRUE(crowdRounds(14)) << std::strerror(errno);

  const int total = static_cast<int>(crowd.fds.size()) + 1, kept = 256;
  auto closed = [&] { return static_cast<int>(std::count_if(crowd.fds.begin(), crowd.fds.end(), endedByServer)); };
  EXPECT_TRUE(eventually([&] { return closed() == total - kept; }))
      << closed() << " of " << crowd.fds.size() << " closed, " << total - kept << " expected";
  EXPECT_FALSE(endedByServer(lone.fds[0])) << "the lone connection was closed to make room for the crowd";
}

// A server that never answers the kernel's connection attempt costs a
// client the handshake's limit, not the kernel's minutes of retries.
TEST_F(FakeTCPProcesses, DialToASilentServerEndsAtTheHandshakeLimit) {
  ASSERT_TRUE(
      NamespacePair::in(ns.b, {"iptables", "-w", "-A", "INPUT", "-p", "tcp", "--dport", "36751", "-j", "DROP"}));
  auto client = startClient("10.77.0.2:36751", "", 40, 0);
  const auto status = client->exitStatus(60s);
  ASSERT_TRUE(status) << "still dialling after a minute\n" << client->log();
  EXPECT_EQ(*status, 1) << client->log();
  EXPECT_NE(client->log().find("i/o timeout"), std::string::npos) << client->log();
}

// One TCP segment without payload from namespace netns, built here and sent
// on a raw socket: the kernel adds the IP header with the namespace's own
// source address, so the segment claims that address.
class RawSender {
 public:
  // From the address the route picks, or bound to from.
  RawSender(const std::string& netns, const boost::asio::ip::address& to, const char* from = nullptr) : to_(to) {
    InNamespace in(netns);
    if (!in.entered) return;
    fd_.fd = ::socket(to.is_v4() ? AF_INET : AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (from && (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
                 ::bind(fd_.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)) {
      ::close(fd_.fd);
      fd_.fd = -1;
    }
  }
  bool ready() const { return fd_.fd >= 0; }

  // With its checksum right over the pseudo-header of from, or spoiled.
  bool send(const boost::asio::ip::address& from, const faketcp::Header& h, bool rightChecksum) {
    faketcp::buildSegment(seg_, h, {}, from, to_);
    if (!rightChecksum) seg_[16] ^= 0x5a;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (to_.is_v4()) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      const auto b = to_.to_v4().to_bytes();
      std::memcpy(&sa->sin_addr, b.data(), b.size());
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      const auto b = to_.to_v6().to_bytes();
      std::memcpy(&sa->sin6_addr, b.data(), b.size());
      len = sizeof *sa;
    }
    return ::sendto(fd_.fd, seg_.data(), seg_.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
           static_cast<ssize_t>(seg_.size());
  }

 private:
  Fd fd_;
  boost::asio::ip::address to_;
  std::vector<std::uint8_t> seg_;
};

// The local port of the namespace's established connection to port, 0 when
// there is none.
std::uint16_t portTowards(const std::string& netns, std::uint16_t port) {
  auto r = runCommandLine("ip netns exec " + netns + " ss -Htn state established '( dport = :" + std::to_string(port) +
                          " )'");
  std::istringstream lines(r.out);
  std::string recvQ, sendQ, local;
  if (!(lines >> recvQ >> sendQ >> local)) return 0;
  return static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A stranger who claims a connected client's address and port, without
// seeing its traffic, sends a SYN and then a FIN at the number after it,
// with checksums that every kernel drops and with right ones: the client's
// next download works, on its first connection.
TEST_F(FakeTCPProcesses, BlindSynAndFinLeaveAClientConnected) {
  const struct {
    const char* family;
    const char* server;
    const char* client;
    std::uint16_t port;
  } families[] = {{"IPv4", "10.77.0.2", "10.77.0.1", 36761}, {"IPv6", "fd77::2", "fd77::1", 36762}};
  std::mt19937 random(std::random_device{}());
  for (const auto& f : families) {
    SCOPED_TRACE(f.family);
    auto server = startServer(":" + std::to_string(f.port));
    ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
    const bool v6 = std::string(f.family) == "IPv6";
    auto client = startClient(
        (v6 ? "[" + std::string(f.server) + "]" : std::string(f.server)) + ":" + std::to_string(f.port), "", 40, 2);
    ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log() << server->log();
    const auto clientPort = portTowards(ns.a, f.port);
    ASSERT_NE(clientPort, 0) << "no kernel connection to the server";
    RawSender stranger(ns.a, boost::asio::ip::make_address(f.server));
    ASSERT_TRUE(stranger.ready()) << std::strerror(errno);
    for (const bool rightChecksum : {false, true}) {
      SCOPED_TRACE(rightChecksum ? "right checksums" : "wrong checksums");
      const std::uint32_t x = random();
      const auto from = boost::asio::ip::make_address(f.client);
      ASSERT_TRUE(stranger.send(from, {clientPort, f.port, x, 0, faketcp::syn, 0xffff}, rightChecksum));
      ASSERT_TRUE(
          stranger.send(from, {clientPort, f.port, x + 1, 0, faketcp::fin | faketcp::ack, 0xffff}, rightChecksum));
      EXPECT_EQ(socks5Download(256u << 10), "") << client->log() << server->log();
    }
    EXPECT_EQ(countOf(client->log(), "Connected"), 1u) << client->log();
    EXPECT_EQ(countOf(server->log(), "Client disconnected"), 0u) << server->log();
  }
}

// A client that stops takes its kernel connection along, and the server
// learns of the end from the client's closing segment: soon after, neither
// end holds a socket for the connection, so neither sends anything more.
// Also when the client stops in the middle of a download, while the
// server's segments, with acknowledgements that lag behind what the client
// has sent, cross its last ones.
TEST_F(FakeTCPProcesses, StoppedClientLeavesNoKernelConnectionOnEitherEnd) {
  const struct {
    const char* server;
    bool midDownload;
  } cases[] = {{"10.77.0.2:36763", false}, {"[fd77::2]:36763", false}, {"10.77.0.2:36763", true},
               {"[fd77::2]:36763", true},  {"10.77.0.2:36763", true},  {"[fd77::2]:36763", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + (c.midDownload ? " mid-download" : " after a download"));
    auto srv = startServer(":36763");
    ASSERT_TRUE(srv->waitLog("Server up and running")) << srv->log();
    auto client = startClient(c.server, "", 40, 2);
    ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log() << srv->log();
    EXPECT_EQ(socks5Download(256u << 10), "") << client->log() << srv->log();
    std::optional<std::thread> download;
    if (c.midDownload) {
      // Cut short by the stop: what it reports does not matter.
      download.emplace([this] { socks5Download(64u << 20); });
      std::this_thread::sleep_for(1500ms);
    }

    const auto pids = pidsIn(ns.a);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGTERM), 0);
    EXPECT_EQ(client->exitStatus(30s), 0) << client->log();
    if (download) download->join();
    const std::string ofTheConnection = "exclude listening '( sport = :36763 or dport = :36763 )'";
    EXPECT_TRUE(
        eventually([&] { return socketsIn(ns.a, ofTheConnection) + socketsIn(ns.b, ofTheConnection) == 0; }, 5s))
        << runCommandLine("ip netns exec " + ns.a + " ss -tan").out
        << runCommandLine("ip netns exec " + ns.b + " ss -tan").out;
  }
}

// Calls send from a thread of its own every interval, until stopped, at
// most count times and for at most a minute.
class Repeat {
 public:
  Repeat(std::function<bool()> send, std::chrono::microseconds interval, int count = 200000)
      : thread_([this, send = std::move(send), interval, count] {
          const auto until = std::chrono::steady_clock::now() + 60s;
          for (int i = 0; i < count && !done_ && std::chrono::steady_clock::now() < until; ++i) {
            if (send()) ++sent;
            std::this_thread::sleep_for(interval);
          }
        }) {}
  ~Repeat() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<int> sent = 0;

 private:
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// A server listening on the wildcard address has a second address. A
// stranger who claims a connected client's address and port sends segments
// with right checksums to that other address, again and again during a
// download: the server's data still reaches the client only from the
// address the client dialled, and the download arrives on the client's
// first connection.
TEST_F(FakeTCPProcesses, SegmentsToAnotherAddressOfTheServerDoNotMoveTheClientsFlow) {
  const struct {
    const char* family;
    const char* cmd;
    const char* server;
    const char* other;
    const char* client;
    std::uint16_t port;
  } families[] = {{"IPv4", "iptables", "10.77.0.2", "10.77.0.3", "10.77.0.1", 36765},
                  {"IPv6", "ip6tables", "fd77::2", "fd77::3", "fd77::1", 36766}};
  // Present before the server starts, so that it has a raw socket on each.
  ASSERT_TRUE(NamespacePair::in(ns.b, {"ip", "addr", "add", "10.77.0.3/24", "dev", ns.vethB}));
  ASSERT_TRUE(NamespacePair::in(ns.b, {"ip", "addr", "add", "fd77::3/64", "dev", ns.vethB, "nodad"}));
  std::mt19937 random(std::random_device{}());
  for (const auto& f : families) {
    SCOPED_TRACE(f.family);
    const auto port = std::to_string(f.port);
    ASSERT_TRUE(NamespacePair::in(
        ns.a, {f.cmd, "-w", "-A", "INPUT", "-p", "tcp", "-s", f.other, "--sport", port, "--tcp-flags", "PSH", "PSH"}));
    auto server = startServer(":" + port);
    ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
    const bool v6 = std::string(f.family) == "IPv6";
    auto client = startClient((v6 ? "[" + std::string(f.server) + "]" : std::string(f.server)) + ":" + port, "", 40, 2);
    ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log() << server->log();
    const auto clientPort = portTowards(ns.a, f.port);
    ASSERT_NE(clientPort, 0) << "no kernel connection to the server";
    RawSender stranger(ns.a, boost::asio::ip::make_address(f.other));
    ASSERT_TRUE(stranger.ready()) << std::strerror(errno);
    const auto from = boost::asio::ip::make_address(f.client);
    Repeat flood(
        [&] {
          const faketcp::Header h{
              clientPort,   f.port, static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random()),
              faketcp::ack, 0xffff};
          return stranger.send(from, h, true);
        },
        200us);
    EXPECT_EQ(socks5Download(4u << 20), "") << client->log() << server->log();
    flood.stop();
    EXPECT_GT(flood.sent, 100);
    EXPECT_EQ(countedIn(ns.a, f.cmd), 0) << "data segments reached the client from the server's other address";
    EXPECT_EQ(countOf(client->log(), "Connected"), 1u) << client->log();
    ASSERT_TRUE(NamespacePair::in(ns.a, {f.cmd, "-w", "-F", "INPUT"}));
  }
}

// Every segment from or to port on a link of namespace a, taken by a thread
// of its own as it crosses, so that the kernel's queue never overflows.
class WireLog {
 public:
  WireLog(const std::string& netns, const std::string& ifname, std::uint16_t port) : sniffer_(netns, ifname) {
    if (!sniffer_.ready()) return;
    thread_ = std::thread([this, port] {
      for (bool last = false; !last;) {
        last = done_;
        auto got = sniffer_.take(port);
        std::lock_guard lock(mutex_);
        for (auto& s : got) seen_.push_back(std::move(s));
        if (!last) std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~WireLog() { stop(); }
  bool ready() const { return sniffer_.ready(); }
  // Takes what has crossed until now, and ends the log.
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<conns_test::SniffedSegment> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  conns_test::Sniffer sniffer_;
  std::atomic<bool> done_ = false;
  std::mutex mutex_;
  std::vector<conns_test::SniffedSegment> seen_;
  std::thread thread_;
};

bool fromClient(const conns_test::SniffedSegment& s, std::uint16_t clientPort) {
  return s.outgoing && s.header.srcPort == clientPort;
}

bool fromServer(const conns_test::SniffedSegment& s, std::uint16_t clientPort) {
  return !s.outgoing && s.header.dstPort == clientPort;
}

// An end's data segments, and the reset that ends its flow, must each start
// where its previous data segment ended or at a number its peer
// acknowledged (the stranger's acknowledgements, of strangersAck, aside):
// the peer takes nothing else in order. Empty when all of the wire's do,
// else the first that does not.
std::string strayNumber(const std::vector<conns_test::SniffedSegment>& wire, bool client, std::uint16_t clientPort,
                        std::uint32_t strangersAck) {
  std::set<std::uint32_t> acknowledged;
  std::optional<std::uint32_t> next;
  for (const auto& s : wire) {
    const auto& h = s.header;
    if (client ? fromServer(s, clientPort) : fromClient(s, clientPort)) {
      if ((h.flags & faketcp::ack) && h.ack != strangersAck) acknowledged.insert(h.ack);
      continue;
    }
    if (!(client ? fromClient(s, clientPort) : fromServer(s, clientPort))) continue;
    const bool data = h.flags & faketcp::psh;
    const bool reset = (h.flags & faketcp::rst) && (h.flags & faketcp::ack);
    if (!data && !reset) continue;
    if (!acknowledged.contains(h.seq) && next != h.seq) {
      return std::string(data ? "data" : "reset") + " at " + std::to_string(h.seq) + ", after data up to " +
             (next ? std::to_string(*next) : "none");
    }
    if (reset) break;
    next = h.seq + static_cast<std::uint32_t>(s.payload().size());
  }
  return "";
}

// A stranger who knows a connected end's numbers claims that end's peer and
// acknowledges data the end has not sent yet, or sent longer ago than a
// TCP window reaches, again and again during a download and until the end
// stops. The download arrives, and the end keeps to the numbers its peer
// gave it: each of its data segments, and the reset that ends its flow,
// starts where its previous data ended or at a number the peer
// acknowledged.
TEST_F(FakeTCPProcesses, AcknowledgementsOfDataNeverSentOrLongAgoMoveNoNumbers) {
  constexpr std::uint16_t port = 36767;
  const struct {
    const char* name;
    bool client;           // the end the stranger's segments go to
    std::uint32_t offset;  // from the end of its latest data
  } cases[] = {{"client, ahead", true, 1u << 24},
               {"client, a window behind", true, 0u - (1u << 30) - (1u << 24)},
               {"server, ahead", false, 1u << 24},
               {"server, a window behind", false, 0u - (1u << 30) - (1u << 24)}};
  std::mt19937 random(std::random_device{}());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireLog wire(ns.a, ns.vethA, port);
    ASSERT_TRUE(wire.ready());
    auto server = startServer(":36767");
    ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
    auto client = startClient("10.77.0.2:36767", "", 40, 2);
    ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log() << server->log();
    const auto clientPort = portTowards(ns.a, port);
    ASSERT_NE(clientPort, 0) << "no kernel connection to the server";
    EXPECT_EQ(socks5Download(64u << 10), "") << client->log() << server->log();
    std::optional<std::uint32_t> sentUpTo;
    for (const auto& s : wire.seen()) {
      if ((c.client ? fromClient(s, clientPort) : fromServer(s, clientPort)) && (s.header.flags & faketcp::psh)) {
        sentUpTo = s.header.seq + static_cast<std::uint32_t>(s.payload().size());
      }
    }
    ASSERT_TRUE(sentUpTo) << "no data from the end on the wire";

    const auto end = boost::asio::ip::make_address(c.client ? "10.77.0.1" : "10.77.0.2");
    const auto peer = boost::asio::ip::make_address(c.client ? "10.77.0.2" : "10.77.0.1");
    RawSender stranger(c.client ? ns.b : ns.a, end);
    ASSERT_TRUE(stranger.ready()) << std::strerror(errno);
    faketcp::Header h{
        c.client ? port : clientPort, c.client ? clientPort : port, 0, *sentUpTo + c.offset, faketcp::ack, 0xffff};
    Repeat flood(
        [&] {
          h.seq = static_cast<std::uint32_t>(random());
          return stranger.send(peer, h, true);
        },
        500us);
    EXPECT_EQ(socks5Download(1u << 20), "") << client->log() << server->log();
    auto& stopping = c.client ? client : server;
    ASSERT_TRUE(stopping->signal(SIGTERM));
    EXPECT_EQ(stopping->exitStatus(30s), 0) << stopping->log();
    flood.stop();
    EXPECT_GT(flood.sent, 100);
    wire.stop();
    EXPECT_EQ(strayNumber(wire.seen(), c.client, clientPort, h.ack), "");
    auto& other = c.client ? server : client;
    ASSERT_TRUE(other->signal(SIGTERM));
    EXPECT_EQ(other->exitStatus(30s), 0) << other->log();
  }
}

// The resident memory of a process in KiB, -1 when it is gone.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Segments from strangers, many ports of several addresses, with wrong
// checksums and with right ones, cost the server no memory: it keeps state
// only for the kernel connections it accepted. A client that connects while
// they arrive is served.
TEST_F(FakeTCPProcesses, StrangersSegmentsLeaveNoStateOnTheServer) {
  // Freed memory is used again at once, so that the resident size follows
  // what the server holds.
  auto server = startServer(":36764", "", {}, {"ASAN_OPTIONS=quarantine_size_mb=0"});
  ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
  const auto serverPIDs = pidsIn(ns.b);
  ASSERT_EQ(serverPIDs.size(), 1u);
  // Clients come and go until what one costs the server is in place.
  for (int round = 0; round < 2; ++round) {
    auto warmUp = startClient("10.77.0.2:36764", "", 40, 2);
    ASSERT_TRUE(warmUp->waitLog("SOCKS5 server up and running")) << warmUp->log() << server->log();
    EXPECT_EQ(socks5Download(1u << 20), "") << warmUp->log() << server->log();
    const auto pids = pidsIn(ns.a);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGTERM), 0);
    EXPECT_EQ(warmUp->exitStatus(30s), 0) << warmUp->log();
  }
  const long before = residentKiB(serverPIDs[0]);
  ASSERT_GT(before, 0);

  // Ports below the ephemeral range, so that none is the client's.
  const char* sources[] = {"10.77.0.1", "10.77.0.100", "10.77.0.101", "10.77.0.102"};
  std::vector<std::unique_ptr<RawSender>> strangers;
  for (const char* from : sources) {
    if (std::string(from) != "10.77.0.1") {
      ASSERT_TRUE(NamespacePair::in(ns.a, {"ip", "addr", "add", std::string(from) + "/24", "dev", ns.vethA}));
    }
    strangers.push_back(std::make_unique<RawSender>(ns.a, boost::asio::ip::make_address("10.77.0.2"), from));
    ASSERT_TRUE(strangers.back()->ready()) << std::strerror(errno);
  }
  constexpr int segments = 100000;
  std::atomic<int> sent = 0;
  std::thread flood([&] {
    std::mt19937 random(12345);
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < segments && std::chrono::steady_clock::now() < until; ++i) {
      const auto from = boost::asio::ip::make_address(sources[i % 4]);
      const auto port = static_cast<std::uint16_t>(1024 + (i / 4) % 31000);
      sent += strangers[static_cast<std::size_t>(i % 4)]->send(
                  from,
                  {port, 36764, static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random()),
                   faketcp::psh | faketcp::ack, 0xffff},
                  i % 8 >= 4)
                  ? 1
                  : 0;
    }
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{flood};

  auto client = startClient("10.77.0.2:36764", "", 40, 2);
  ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log() << server->log();
  EXPECT_EQ(socks5Download(1u << 20), "") << client->log() << server->log();
  flood.join();
  EXPECT_GT(sent, segments * 9 / 10);
  // Taken after the flood on the same raw socket: the server has read it.
  EXPECT_EQ(socks5Download(64u << 10), "") << client->log() << server->log();
  const long after = residentKiB(serverPIDs[0]);
  EXPECT_LT(after - before, 8 << 10) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
