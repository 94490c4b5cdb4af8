// The outbound SOCKS5 client against real SOCKS5 servers from Debian,
// started on loopback for each test.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

#include <filesystem>
#include <fstream>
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

bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A server process of the test's own, ended by its id.
class Process {
 public:
  Process(std::vector<std::string> argv, std::uint16_t port)
      : pid(testing_support::startProgram(std::move(argv), testing_support::Output::discarded)) {
    for (int i = 0; pid > 0 && i < 100 && !ready; ++i) {
      ready = listening(port);
      if (!ready) std::this_thread::sleep_for(50ms);
    }
  }
  ~Process() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool ready = false;

 private:
  pid_t pid = -1;
};

class RealServer : public testing::Test {
 protected:
  template <class F>
  void run(F body) {
    testing_support::runTask(ioc, body(), std::chrono::seconds(20));
  }

  // Dials the echo server through the SOCKS5 server and checks the echo.
  Task<void> echoThrough(SOCKS5Client& client) {
    const AddrEx dest{"", net::IPAddr{make_address("127.0.0.1"), ""}, echo.local_endpoint().port()};
    auto conn = co_await client.dialTCP(dest);
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    if (!conn) co_return;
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
    co_await (serve() && use());
  }

  asio::io_context ioc;
  asio::ip::tcp::acceptor echo{ioc, {make_address("127.0.0.1"), 0}};
  const std::uint16_t port = freePort();
};

struct CredentialCase {
  std::string name, user, pass, want;
};

class Microsocks : public RealServer, public testing::WithParamInterface<CredentialCase> {};

TEST_P(Microsocks, UserPasswordAuthentication) {
  if (::access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
  Process server({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "secret"},
                 port);
  ASSERT_TRUE(server.ready);
  const CredentialCase& c = GetParam();
  run([&]() -> Task<void> {
    auto client = co_await NewSOCKS5Client("127.0.0.1:" + std::to_string(port), c.user, c.pass, 10s);
    EXPECT_TRUE(client.ok());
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
    char tmpl[] = "/tmp/velmoric-danted-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::ofstream(dir / "danted.conf") << "internal: 127.0.0.1 port = " << port << "\n"
                                       << "external: 127.0.0.1\n"
                                          "clientmethod: none\n"
                                          "socksmethod: none\n"
                                          "user.privileged: root\n"
                                          "user.unprivileged: nobody\n"
                                          "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                          "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 "
                                          "command: connect udpassociate udpreply }\n";
    server.emplace(std::vector<std::string>{"/usr/sbin/danted", "-f", (dir / "danted.conf").string(), "-p",
                                            (dir / "danted.pid").string(), "-N", "1"},
                   port);
    ASSERT_TRUE(server->ready);
  }
  void TearDown() override {
    server.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::optional<Process> server;
};

TEST_F(Dante, ConnectCarriesTheStream) {
  run([&]() -> Task<void> {
    auto client = co_await NewSOCKS5Client("127.0.0.1:" + std::to_string(port), "", "", 10s);
    EXPECT_TRUE(client.ok());
    if (client) co_await echoThrough(**client);
  });
}

TEST_F(Dante, RefusedDestination) {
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
    co_await responder->writeTo(pong, got.from);

    auto r = co_await (*assoc)->readFromUDP(buf);
    EXPECT_FALSE(r.err.failed()) << r.err.text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), "pong");
    EXPECT_EQ(r.from, responder->localAddr());
    (*assoc)->Close();
    responder->close();
  });
}

}  // namespace
}  // namespace transport
