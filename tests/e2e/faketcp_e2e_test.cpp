// The executable on both ends over emulated TCP, each in its own network
// namespace: a download through the client's SOCKS5 entry point arrives byte
// for byte, with and without an obfuscation key.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <sstream>

#include "base/program.h"
#include "file_text.h"
#include "netns_pair.h"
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

class FakeTCPEndToEnd : public testing::TestWithParam<Carrier> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces, raw sockets and iptables";
    ASSERT_TRUE(ns.ready);
    ASSERT_EQ(writeServerCertificate(dir), "");
  }

  std::unique_ptr<VelmoricProcess> start(const std::string& netns, const std::string& mode, const std::string& config) {
    writeText(dir.file(mode + ".json5"), config);
    return std::make_unique<VelmoricProcess>(mode, dir.file(mode + ".json5"), dir.file(mode + ".log"),
                                             VelmoricOptions{.netns = netns});
  }

  NamespacePair ns;
  TempDir dir;
};

TEST_P(FakeTCPEndToEnd, CarriesASocks5DownloadByteExact) {
  const std::string obfs = GetParam().obfs;
  const auto mbps = std::to_string(GetParam().mbps);
  auto server =
      start(ns.b, "server",
            "{ listen: '10.77.0.2:36712', protocol: 'faketcp', cert: '" + dir.file("cert.pem") + "', key: '" +
                dir.file("key.pem") + "', obfs: '" + obfs + "', auth: { mode: 'passwords', config: ['pw'] } }");
  auto client = start(ns.a, "client",
                      "{ server: '10.77.0.2:36712', protocol: 'faketcp', server_name: 'velmoric.test', ca: '" +
                          dir.file("cert.pem") + "', auth_str: 'pw', obfs: '" + obfs + "', up_mbps: " + mbps +
                          ", down_mbps: " + mbps +
                          ", retry: 20, retry_interval: 1, "
                          "socks5: { listen: '127.0.0.1:1080' } }");
  ASSERT_TRUE(client->waitLog("Connected")) << client->log() << server->log();

  // While connected, each side has its rule.
  EXPECT_TRUE(hasOwnRule(ns.a, {"-d 10.77.0.2/32", "--ttl-eq 1", "--dport 36712", "-j DROP"}));
  EXPECT_TRUE(hasOwnRule(ns.b, {"--ttl-eq 1", "--sport 36712", "-j DROP"}));

  // The download's source, on the server's loopback.
  Fd listener{socketIn(ns.b)};
  ASSERT_GE(listener.fd, 0);
  auto any = loopback(0);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  socklen_t len = sizeof any;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&any), &len);
  const std::uint16_t dataPort = ntohs(any.sin_port);
  std::thread source([fd = listener.fd] {
    Fd c{::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)};
    if (c.fd < 0) return;
    std::vector<std::uint8_t> chunk(64 << 10);
    for (std::size_t off = 0; off < kDownload; off += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternAt(off + i);
      if (!sendAll(c.fd, chunk.data(), chunk.size())) return;
    }
  });

  Fd socks{socketIn(ns.a)};
  ASSERT_GE(socks.fd, 0);
  timeval tv{120, 0};
  ::setsockopt(socks.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto proxy = loopback(1080);
  ASSERT_EQ(::connect(socks.fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0);
  const std::uint8_t hello[] = {5, 1, 0};
  std::uint8_t reply[10];
  ASSERT_TRUE(sendAll(socks.fd, hello, sizeof hello));
  ASSERT_TRUE(recvAll(socks.fd, reply, 2));
  ASSERT_EQ(reply[1], 0);
  const std::uint8_t connect[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(dataPort >> 8), static_cast<std::uint8_t>(dataPort)};
  ASSERT_TRUE(sendAll(socks.fd, connect, sizeof connect));
  ASSERT_TRUE(recvAll(socks.fd, reply, 10));
  ASSERT_EQ(reply[1], 0) << "SOCKS5 reply";

  std::vector<std::uint8_t> got(kDownload);
  const bool complete = recvAll(socks.fd, got.data(), got.size());
  ::shutdown(listener.fd, SHUT_RDWR);
  source.join();
  ASSERT_TRUE(complete) << client->log() << server->log();
  std::size_t firstBad = kDownload;
  for (std::size_t i = 0; i < kDownload && firstBad == kDownload; ++i) {
    if (got[i] != patternAt(i)) firstBad = i;
  }
  EXPECT_EQ(firstBad, kDownload) << "first wrong byte";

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

}  // namespace
