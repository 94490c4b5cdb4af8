// The outbound SOCKS5 client against real SOCKS5 servers from Debian,
// started on loopback for each test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "free_port.h"
#include "program.h"
#include "run_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_conn.h"
#include "net/udp_conn.h"
#include "transport/socks5_client.h"

namespace transport {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using base::Task;
using testing_support::freePort;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The inode of the socket listening on 127.0.0.1:port, or empty.
std::string listenerInode(std::uint16_t port) {
  // Builds the local-address column as /proc/net/tcp prints it: the loopback address in the
  // kernel's hex form, then the port as four uppercase hex digits, so port 1080 becomes
  // "0100007F:0438".
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  // Each row's fields are read in column order, so the local address is the second field and the
  // inode the tenth. The header line never matches, and only a row in the listening state ("0A")
  // counts.
  for (std::string line; std::getline(table, line);) {
    std::istringstream f(line);
    std::string slot, addr, remote, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> addr >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (addr == local && state == "0A") return inode;
  }
  return {};
}

// Whether process pid (or one of its threads) holds the listener on
// 127.0.0.1:port: another test may take a port between freePort() and the
// server's bind, and its listener must not pass for the server's.
bool holdsListener(pid_t pid, std::uint16_t port) {
  // Goes from port to socket inode, then looks for that inode among the process's open
  // descriptors. An empty inode means nobody listens yet, so there is nothing to look for.
  const std::string inode = listenerInode(port);
  if (inode.empty()) return false;
  std::error_code ec;
  // If the fd directory cannot be read (the process has gone), ec makes the iterator empty and the
  // result is false instead of an exception.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rec;
    // A descriptor that cannot be read gives an empty path through rec and simply fails the
    // comparison.
    if (std::filesystem::read_symlink(fd.path(), rec).string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

// A server process of the test's own on a port of its choosing, ended by its
// id. argvFor gives the command line for a port; a port lost to another test
// before the server could bind it is replaced, a few times.
class Process {
 public:
  explicit Process(const std::function<std::vector<std::string>(std::uint16_t)>& argvFor) {
    // Up to five ports are tried. stop() ends the previous attempt's server before a new port is
    // drawn, and it does nothing on the first pass.
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
      stop();
      port = freePort();
      pid = testing_support::startProgram(argvFor(port), testing_support::Output::discarded);
      // Polls up to 100 times at 50ms, about five seconds per port. A failed start (pid not
      // positive) skips polling and moves to the next port. If all attempts fail, ready stays
      // false for the caller to assert on.
      for (int i = 0; pid > 0 && i < 100 && !ready; ++i) {
        ready = holdsListener(pid, port);
        if (!ready) std::this_thread::sleep_for(50ms);
      }
    }
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool ready = false;
  std::uint16_t port = 0;

 private:
  // Asks for a clean exit with SIGTERM and waits up to 100 × 20ms = 2s. After that SIGKILL and a
  // blocking waitpid reap it, so no zombie is left. Resetting pid makes later calls, and the
  // destructor after stop(), do nothing.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  pid_t pid = -1;
};

class RealServer : public testing::Test {
 protected:
  template <class F>
  void run(F body) {
    // Drives the coroutine on this fixture's ioc with a 20-second limit, so a hung relay fails the
    // test instead of blocking it.
    testing_support::runTask(ioc, body(), std::chrono::seconds(20));
  }

  // Dials the echo server through the SOCKS5 server and checks the echo.
  Task<void> echoThrough(SOCKS5Client& client) {
    // The destination is given as an IP with an empty name, so the SOCKS server is asked to
    // connect to the echo acceptor's own port.
    const AddrEx dest{"", net::IPAddr{make_address("127.0.0.1"), ""}, echo.local_endpoint().port()};
    auto conn = co_await client.dialTCP(dest);
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    if (!conn) co_return;
    // Accepts a single connection, reads at most four bytes and echoes back exactly the r.n bytes
    // read. The acceptor has listened since construction, so the relay's connect can complete
    // before this accept runs.
    auto serve = [&]() -> Task<void> {
      auto [ec, s] = co_await echo.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto peer = net::TCPConn::make(std::move(s));
      std::vector<std::uint8_t> buf(4);
      auto r = co_await peer->read(buf);
      co_await peer->write(std::span(buf).first(r.n));
      peer->close();
    };
    auto use = [&]() -> Task<void> {
      const std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g'};
      co_await (*conn)->write(ping);
      std::vector<std::uint8_t> buf(4);
      auto r = co_await (*conn)->read(buf);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), "ping");
      (*conn)->close();
    };
    // Runs the echo side and the client side concurrently and finishes when both have finished.
    co_await (serve() && use());
  }

  asio::io_context ioc;
  // Declared after ioc because members are built in declaration order and the acceptor needs the
  // context. Binding port 0 lets the kernel pick a free port.
  asio::ip::tcp::acceptor echo{ioc, {make_address("127.0.0.1"), 0}};
};

struct CredentialCase {
  // An empty want means the dial is expected to succeed; otherwise it holds the exact error text
  // the dial must give.
  std::string name, user, pass, want;
};

class Microsocks : public RealServer, public testing::WithParamInterface<CredentialCase> {};

TEST_P(Microsocks, UserPasswordAuthentication) {
  if (::access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
  Process server([](std::uint16_t port) {
    return std::vector<std::string>{
        "/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "secret"};
  });
  ASSERT_TRUE(server.ready);
  const std::uint16_t port = server.port;
  const CredentialCase& c = GetParam();
  run([&]() -> Task<void> {
    auto client = co_await NewSOCKS5Client("127.0.0.1:" + std::to_string(port), c.user, c.pass, 10s);
    EXPECT_TRUE(client.ok());
    // The client is expected to be created even with wrong or missing credentials, so
    // authentication failures show up at dialTCP below.
    if (!client) co_return;
    if (c.want.empty()) {
      co_await echoThrough(**client);
      co_return;
    }
    const AddrEx dest{"", net::IPAddr{make_address("127.0.0.1"), ""}, echo.local_endpoint().port()};
    auto conn = co_await (*client)->dialTCP(dest);
    EXPECT_FALSE(conn.ok());
    if (!conn) {
      EXPECT_EQ(conn.error().text(), c.want);
    }
  });
}

// The third argument names each instance after its case, e.g.
// SOCKS5Servers/Microsocks.UserPasswordAuthentication/WrongPassword.
INSTANTIATE_TEST_SUITE_P(SOCKS5Servers, Microsocks,
                         testing::Values(CredentialCase{"Accepted", "alice", "secret", ""},
                                         CredentialCase{"WrongPassword", "alice", "wrong",
                                                        "username or password error"},
                                         CredentialCase{"NoCredentials", "", "", "unsupported auth method"}),
                         [](const testing::TestParamInfo<CredentialCase>& info) { return info.param.name; });

class Dante : public RealServer {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/danted", X_OK) != 0) GTEST_SKIP() << "dante-server is not installed";
    // mkdtemp replaces the X's in place, giving each test its own directory for the config and pid
    // files.
    char tmpl[] = "/tmp/velmoric-danted-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The config is written inside argvFor, so each port Process retries gets a fresh file naming
    // that port. It allows unauthenticated loopback clients, and only connect and UDP commands to
    // loopback destinations.
    server.emplace([this](std::uint16_t port) {
      std::ofstream(dir / "danted.conf") << "internal: 127.0.0.1 port = " << port << "\n"
                                         << "external: 127.0.0.1\n"
                                            "clientmethod: none\n"
                                            "socksmethod: none\n"
                                            "user.privileged: root\n"
                                            "user.unprivileged: nobody\n"
                                            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                            "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 "
                                            "command: connect udpassociate udpreply }\n";
      return std::vector<std::string>{
          "/usr/sbin/danted", "-f", (dir / "danted.conf").string(), "-p", (dir / "danted.pid").string(), "-N", "1"};
    });
    ASSERT_TRUE(server->ready);
    port = server->port;
  }
  void TearDown() override {
    // The daemon is stopped before its directory is removed. When SetUp skipped before mkdtemp,
    // dir is empty and nothing is removed.
    server.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::optional<Process> server;
  std::uint16_t port = 0;
};

TEST_F(Dante, ConnectCarriesTheStream) {
  run([&]() -> Task<void> {
    auto client = co_await NewSOCKS5Client("127.0.0.1:" + std::to_string(port), "", "", 10s);
    EXPECT_TRUE(client.ok());
    if (client) co_await echoThrough(**client);
  });
}

TEST_F(Dante, RefusedDestination) {
  // A port just reported free is expected to have no listener, so Dante's connect is refused.
  // Dante reports this as reply code 5, which SOCKS5 defines as connection refused, and the client
  // puts it into the error text.
  const std::uint16_t closed = freePort();
  run([&]() -> Task<void> {
    auto client = co_await NewSOCKS5Client("127.0.0.1:" + std::to_string(port), "", "", 10s);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    const AddrEx dest{"", net::IPAddr{make_address("127.0.0.1"), ""}, closed};
    auto conn = co_await (*client)->dialTCP(dest);
    EXPECT_FALSE(conn.ok());
    if (!conn) {
      EXPECT_EQ(conn.error().text(), "request failed: 5");
    }
  });
}

TEST_F(Dante, UDPAssociationRelaysBothWays) {
  // The responder is made on the same ioc before run(), so its socket can be awaited inside the
  // task.
  auto responder = *net::listenUDP(ioc.get_executor(), {make_address("127.0.0.1"), 0});
  run([&]() -> Task<void> {
    auto client = co_await NewSOCKS5Client("127.0.0.1:" + std::to_string(port), "", "", 10s);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto assoc = co_await (*client)->listenUDP();
    EXPECT_TRUE(assoc.ok()) << assoc.error().text();
    if (!assoc) co_return;

    const AddrEx dest{"", net::IPAddr{make_address("127.0.0.1"), ""}, responder->localAddr().port()};
    const std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g'};
    auto w = co_await (*assoc)->writeToUDP(ping, dest);
    EXPECT_EQ(w.n, 4u);

    std::vector<std::uint8_t> buf(64);
    auto got = co_await responder->readFrom(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.n)), "ping");
    const std::vector<std::uint8_t> pong{'p', 'o', 'n', 'g'};
    // The reply goes to got.from, the relay's address, not the client's. This checks that the
    // relay forwards traffic in the reverse direction.
    co_await responder->writeTo(pong, got.from);

    auto r = co_await (*assoc)->readFromUDP(buf);
    EXPECT_FALSE(r.err.failed()) << r.err.text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), "pong");
    // The association must report the responder's own address as the source, not the relay's.
    EXPECT_EQ(r.from, responder->localAddr());
    (*assoc)->Close();
    responder->close();
  });
}

}  // namespace
}  // namespace transport
