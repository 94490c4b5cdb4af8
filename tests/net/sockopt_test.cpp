/*
 * Checks that bindDialer and bindUDPConn tie TCP and UDP sockets to a named interface. Two network
 * namespaces are joined by two veth links, so the source address the server sees tells which link
 * a packet took. The fixture builds the namespaces in SetUp with the ip program and deletes them
 * in TearDown. Listeners are opened inside the server namespace, and client code runs inside the
 * client namespace. Further tests check that a renamed interface fails every new socket with
 * ENODEV, and that a closed socket fails with EBADF before the option is set.
 */
#include "net/sockopt.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "in_namespace.h"
#include "program.h"
#include "run_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include "net/tcp_conn.h"
#include "net/udp_conn.h"

namespace net {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using base::Task;
using namespace std::chrono_literals;

using testing_support::InNamespace;
using testing_support::runProgram;

// Reads back SO_BINDTODEVICE. It gives the name of the bound interface, an empty string when the
// socket is unbound, or "error" when the query fails.
std::string boundDevice(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "error";
  // strnlen is bounded by the length the kernel reported, so a name that fills the buffer without
  // a terminator still ends in bounds.
  return std::string(name, ::strnlen(name, len));
}

// Two namespaces joined by two links. The client side "a" reaches the
// server address 10.9.0.1 in "b" through a0 (preferred) or a1:
//
//   a0 10.1.0.1 <-> b0 10.1.0.2
//   a1 10.2.0.1 <-> b1 10.2.0.2      lo 10.9.0.1
//
// so the source address the server sees tells which link a packet took.
class InterfaceBinding : public testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before a and b are set, so TearDown then has nothing to delete.
    if (::geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
    // The process id keeps these namespace names apart from those of other runs on the same host.
    const std::string tag = std::to_string(::getpid());
    a = "velmoric-bind-a-" + tag;
    b = "velmoric-bind-b-" + tag;
    // The two routes to the server address differ only in metric. Metric 10 through a0 beats
    // metric 20 through a1, so a socket with no binding leaves through a0.
    const std::vector<std::vector<std::string>> setup{
        {"ip", "netns", "add", a},
        {"ip", "netns", "add", b},
        {"ip", "-n", a, "link", "add", "a0", "type", "veth", "peer", "name", "b0", "netns", b},
        {"ip", "-n", a, "link", "add", "a1", "type", "veth", "peer", "name", "b1", "netns", b},
        {"ip", "-n", a, "addr", "add", "10.1.0.1/24", "dev", "a0"},
        {"ip", "-n", a, "addr", "add", "10.2.0.1/24", "dev", "a1"},
        {"ip", "-n", b, "addr", "add", "10.1.0.2/24", "dev", "b0"},
        {"ip", "-n", b, "addr", "add", "10.2.0.2/24", "dev", "b1"},
        {"ip", "-n", b, "addr", "add", "10.9.0.1/32", "dev", "lo"},
        {"ip", "-n", a, "link", "set", "lo", "up"},
        {"ip", "-n", a, "link", "set", "a0", "up"},
        {"ip", "-n", a, "link", "set", "a1", "up"},
        {"ip", "-n", b, "link", "set", "lo", "up"},
        {"ip", "-n", b, "link", "set", "b0", "up"},
        {"ip", "-n", b, "link", "set", "b1", "up"},
        {"ip", "-n", a, "route", "add", "10.9.0.1/32", "via", "10.1.0.2", "dev", "a0", "metric", "10"},
        {"ip", "-n", a, "route", "add", "10.9.0.1/32", "via", "10.2.0.2", "dev", "a1", "metric", "20"},
    };
    for (const auto& cmd : setup) {
      // Only the first four words of a failing command are printed.
      ASSERT_TRUE(runProgram(cmd)) << cmd[0] << " " << cmd[1] << " " << cmd[2] << " " << cmd[3] << " ...";
    }
  }

  void TearDown() override {
    // Deleting a namespace also removes the veth ends inside it, so the links need no teardown of
    // their own.
    if (!a.empty()) runProgram({"ip", "netns", "del", a});
    if (!b.empty()) runProgram({"ip", "netns", "del", b});
  }

  // Runs the body on this thread inside namespace "a", within a bound.
  template <class F>
  void inClientNamespace(F body) {
    // The coroutine runs while ns is alive, so the sockets it creates belong to namespace a.
    InNamespace ns(a);
    ASSERT_TRUE(ns.entered);
    testing_support::runTask(ioc, body(), std::chrono::seconds(15));
  }

  // A TCP listener on the server address, opened inside "b".
  void listenOnServer(std::optional<asio::ip::tcp::acceptor>& acceptor) {
    InNamespace ns(b);
    ASSERT_TRUE(ns.entered);
    // Port 0 picks a free port. A socket keeps the network namespace it was created in, so the
    // acceptor stays in b after ns is gone.
    acceptor.emplace(ioc, asio::ip::tcp::endpoint(server, 0));
  }

  // Static, so each test builds its dialer from its own Case; passing nullopt leaves the dialer
  // without a binding.
  static net::Dialer boundDialer(std::optional<net::Interface> intf) {
    net::Dialer dialer;
    dialer.timeout = 5s;
    bindDialer(dialer, std::move(intf));
    return dialer;
  }

  asio::io_context ioc;
  std::string a, b;
  const asio::ip::address server = make_address("10.9.0.1");
};

// One test parameter. intf is the interface to bind, or none, and wantSource is the client address
// the server must see.
struct Case {
  std::string name;
  std::optional<net::Interface> intf;
  std::string wantSource;
};

class BoundSockets : public InterfaceBinding, public testing::WithParamInterface<Case> {};

TEST_P(BoundSockets, DialerLeavesThroughTheInterface) {
  const Case& c = GetParam();
  std::optional<asio::ip::tcp::acceptor> acceptor;
  ASSERT_NO_FATAL_FAILURE(listenOnServer(acceptor));
  const net::Dialer dialer = boundDialer(c.intf);
  inClientNamespace([&]() -> Task<void> {
    auto conn = co_await dialer.dial(acceptor->local_endpoint());
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    if (!conn) co_return;
    // The option must name exactly the requested interface, and be empty when none was asked for.
    EXPECT_EQ(boundDevice((*conn)->nativeHandle()), c.intf ? c.intf->name : "");
    auto [ec, peer] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    if (!ec) {
      EXPECT_EQ(peer.remote_endpoint().address().to_string(), c.wantSource);
    }
    (*conn)->close();
  });
}

TEST_P(BoundSockets, UDPSocketLeavesThroughTheInterface) {
  const Case& c = GetParam();
  std::shared_ptr<net::UDPConn> receiver;
  {
    // Opened inside its own block, so namespace b is left before the client part enters a.
    InNamespace ns(b);
    ASSERT_TRUE(ns.entered);
    receiver = *net::listenUDP(ioc.get_executor(), {server, 0});
  }
  inClientNamespace([&]() -> Task<void> {
    // Bound to the wildcard address, so only the interface binding, not the local address, chooses
    // the link.
    auto sender = net::listenUDP(ioc.get_executor(), {make_address("0.0.0.0"), 0});
    EXPECT_TRUE(sender.ok());
    if (!sender) co_return;
    EXPECT_FALSE(bindUDPConn("udp", **sender, c.intf).failed());
    EXPECT_EQ(boundDevice((*sender)->nativeHandle()), c.intf ? c.intf->name : "");
    const std::vector<std::uint8_t> ping{'p'};
    const net::Endpoint to = receiver->localAddr();
    co_await (*sender)->writeTo(ping, to);
    std::vector<std::uint8_t> buf(16);
    auto got = co_await receiver->readFrom(buf);
    EXPECT_FALSE(got.err.failed());
    // The datagram's source address shows the link it took: a0's address unless the socket is
    // bound to a1.
    EXPECT_EQ(got.from.address().to_string(), c.wantSource);
    (*sender)->close();
    receiver->close();
  });
}

// Unbound and PreferredLink expect the same source, because the lower-metric route already goes
// through a0. Only OtherLink shows that the binding overrides the routing.
INSTANTIATE_TEST_SUITE_P(Sockopt, BoundSockets,
                         testing::Values(Case{"Unbound", std::nullopt, "10.1.0.1"},
                                         Case{"PreferredLink", net::Interface{0, "a0"}, "10.1.0.1"},
                                         Case{"OtherLink", net::Interface{0, "a1"}, "10.2.0.1"}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The binding goes by the name taken at start-up: once no interface bears it,
// every new socket fails, and no connection is attempted.
TEST_F(InterfaceBinding, InterfaceGoneByNameFailsTheSocket) {
  // The name is kept while the link behind it is renamed away, as a name taken at start-up would
  // be.
  const net::Interface taken{0, "a1"};
  // The link is taken down first, since Linux renames a link only while it is down.
  ASSERT_TRUE(runProgram({"ip", "-n", a, "link", "set", "a1", "down"}));
  ASSERT_TRUE(runProgram({"ip", "-n", a, "link", "set", "a1", "name", "a1old"}));

  std::optional<asio::ip::tcp::acceptor> acceptor;
  ASSERT_NO_FATAL_FAILURE(listenOnServer(acceptor));
  const net::Dialer dialer = boundDialer(taken);
  inClientNamespace([&]() -> Task<void> {
    auto conn = co_await dialer.dial(acceptor->local_endpoint());
    EXPECT_FALSE(conn.ok());
    if (!conn) {
      // ENODEV means the socket could not be bound to the name, so no connect was attempted.
      EXPECT_EQ(conn.error().code(), std::error_code(ENODEV, std::system_category()));
    }

    auto sock = net::listenUDP(ioc.get_executor(), {make_address("0.0.0.0"), 0});
    EXPECT_TRUE(sock.ok());
    if (!sock) co_return;
    // The UDP path must fail the same way as the dialer.
    auto err = bindUDPConn("udp", **sock, taken);
    EXPECT_EQ(err.code(), std::error_code(ENODEV, std::system_category())) << err.text();
    (*sock)->close();
  });
}

// Needs no privilege: the option is never reached.
TEST(Sockopt, ClosedSocketFailsBeforeTheOption) {
  asio::io_context ioc;
  auto sock = net::listenUDP(ioc.get_executor(), {make_address("127.0.0.1"), 0});
  ASSERT_TRUE(sock.ok());
  (*sock)->close();
  // Runs any handlers the close made ready before the bind is tried.
  ioc.poll();
  auto err = bindUDPConn("udp", **sock, net::Interface{0, "lo"});
  // EBADF shows that the closed descriptor is refused before the interface name matters, which is
  // why lo and no privilege are enough.
  EXPECT_EQ(err.code(), std::error_code(EBADF, std::system_category())) << err.text();
}

}  // namespace
}  // namespace net
