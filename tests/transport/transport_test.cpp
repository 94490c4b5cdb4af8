/*
 * Tests transport selection and the server and client transports against loopback sockets, with
 * every task run to completion on one shared io_context. The tests cover several things: choosing
 * a packet connection by protocol name, resolving literal addresses without a lookup, UDP send and
 * receive with reply addressing, closing the socket when the bind hook fails, TCP dialing with
 * refusal, and the process-wide transport defaults.
 */
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "run_task.h"
#include "transport/packet_conn.h"

namespace {

namespace asio = boost::asio;

// Sockets made by a task must not outlive the io_context they belong to.
asio::io_context& io() {
  // A function-local static lives until program exit, so sockets created in any test stay valid
  // after their task returns.
  static asio::io_context ctx;
  return ctx;
}

template <class T>
T run(base::Task<T> task) {
  return testing_support::runTask(io(), std::move(task), std::chrono::seconds(30));
}

net::IPAddr ip(const char* text, std::string zone = "") { return {asio::ip::make_address(text), std::move(zone)}; }

TEST(PacketConnSelection, UnknownNamesOpenNothing) {
  // Matching is exact: a different case ("UDP"), trailing space, a prefix ("ud") and other
  // protocols are all rejected, on both sides.
  for (const char* name : {"UDP", "udp ", "ud", "wechat", "tcp", "quic"}) {
    for (auto side : {transport::PacketConnSide::client, transport::PacketConnSide::server}) {
      auto pc = run(transport::quicPacketConn(side, name, "127.0.0.1:0", {}, nullptr));
      ASSERT_FALSE(pc.ok()) << name;
      EXPECT_EQ(pc.error().text(), std::string("unsupported protocol: ") + name);
    }
  }
}

TEST(PacketConnSelection, PlainUDP) {
  // An empty name and "udp" both select plain UDP. Binding port 0 must yield a concrete port that
  // the client can reach.
  for (const char* name : {"", "udp"}) {
    auto server = run(transport::quicPacketConn(transport::PacketConnSide::server, name, "127.0.0.1:0", {}, nullptr));
    ASSERT_TRUE(server.ok()) << server.error().text();
    auto at = (*server)->localAddr();
    EXPECT_EQ(at.address(), asio::ip::make_address("127.0.0.1"));
    EXPECT_NE(at.port(), 0);
    auto client =
        run(transport::quicPacketConn(transport::PacketConnSide::client, name, net::toString(at), at, nullptr));
    ASSERT_TRUE(client.ok());
    EXPECT_NE((*client)->localAddr().port(), 0);
    (*client)->close();
    (*server)->close();
  }
  // An address without a port cannot be bound, so the server side fails.
  auto bad = run(transport::quicPacketConn(transport::PacketConnSide::server, "udp", "127.0.0.1", {}, nullptr));
  EXPECT_FALSE(bad.ok());
}

TEST(ServerTransport, ResolveLiteralsWithoutLookup) {
  transport::ServerTransport t;
  // Even with ipv4Only set, an IPv6 literal is returned unchanged with no error. Literals are
  // parsed, not looked up, so the preference does not filter them.
  t.resolvePreference = transport::ResolvePreference::ipv4Only;
  auto v6 = run(t.resolveIPAddr("2001:db8::1"));
  EXPECT_FALSE(v6.err.failed());
  EXPECT_FALSE(v6.isDomain);
  ASSERT_TRUE(v6.addr);
  EXPECT_EQ(v6.addr->ip, asio::ip::make_address("2001:db8::1"));

  auto zoned = run(t.resolveIPAddr("fe80::1%eth0"));
  ASSERT_TRUE(zoned.addr);
  EXPECT_EQ(zoned.addr->zone, "eth0");
  EXPECT_FALSE(zoned.isDomain);

  // The .invalid domain never resolves, so a name gives isDomain with an error and no address.
  auto name = run(t.resolveIPAddr("no-such-host.invalid"));
  EXPECT_TRUE(name.isDomain);
  EXPECT_TRUE(name.err.failed());
  EXPECT_FALSE(name.addr);
}

TEST(ServerTransport, OutboundUDPRoundTrip) {
  // The task returns an empty string on success or a description of the first failure, so a single
  // EXPECT reports where it went wrong.
  auto failure = testing_support::runTask(
      []() -> base::Task<std::string> {
        transport::ServerTransport t;
        t.localUDPAddr = ip("127.0.0.1");
        auto a = co_await t.listenUDP();
        auto b = co_await t.listenUDP();
        if (!a || !b) co_return "listen failed";
        // Find b's port by writing from it and reading on a.
        auto ex = co_await asio::this_coro::executor;
        auto probe = net::listenUDP(ex, net::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::uint8_t hello[] = {'h', 'i'};
        // Temporaries bound to references do not survive a co_await in g++ 12.
        transport::AddrEx to{"", ip("127.0.0.1"), (*probe)->localAddr().port()};
        auto w = co_await (*a)->writeToUDP(hello, to);
        if (w.err.failed()) co_return w.err.text();
        std::uint8_t buf[16];
        auto r = co_await (*probe)->readFrom(buf);
        if (r.err.failed() || r.n != 2) co_return "probe read failed";
        // The reply comes back with the sender's address.
        co_await (*probe)->writeTo(std::span<const std::uint8_t>(buf, 2), r.from);
        auto back = co_await (*a)->readFromUDP(buf);
        if (back.err.failed() || back.n != 2) co_return "reply read failed";
        // The reply's source port must match the probe, showing that readFromUDP reports the real
        // sender.
        if (back.from.port() != (*probe)->localAddr().port()) co_return "wrong source";
        transport::AddrEx named{"example.com", std::nullopt, 53};
        auto noIP = co_await (*b)->writeToUDP(hello, named);
        // An AddrEx with only a name and no IP must fail the write rather than resolve the name.
        if (noIP.err.ok()) co_return "write without an address succeeded";
        (*a)->Close();
        (*b)->Close();
        (*probe)->close();
        co_return "";
      }(),
      std::chrono::seconds(10));
  EXPECT_EQ(failure, "");
}

TEST(ServerTransport, BindHookFailureClosesTheSocket) {
  transport::ServerTransport t;
  int seen = -1;
  t.bindUDPSocket = [&](int fd) {
    seen = fd;
    return base::Error::New("bind failed");
  };
  auto r = run(t.listenUDP());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "bind failed");
  // The hook must have been given a real descriptor, and after the failure that descriptor must be
  // closed; F_GETFD returns -1 on a closed fd.
  ASSERT_GE(seen, 0);
  // Closing may be posted to the socket's strand; run() has drained it.
  EXPECT_EQ(fcntl(seen, F_GETFD), -1);
}

TEST(TCPDial, ConnectsAndReportsRefusal) {
  asio::ip::tcp::acceptor acc(io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  transport::ClientTransport c;
  // The acceptor is never accepted on; the kernel completes the connect from the listen queue.
  auto ok = run(c.dialTCP(net::Endpoint(asio::ip::make_address("127.0.0.1"), port)));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ((*ok)->remoteAddr().port(), port);
  acc.close();
  transport::ServerTransport s;
  // After the acceptor is closed nothing listens on the port, so the server transport's dial must
  // fail.
  auto refused = run(s.dialTCP({"", ip("127.0.0.1"), port}));
  EXPECT_FALSE(refused.ok());
  // The process-wide transports default to an 8-second dial timeout, and SOCKS5 is off for the
  // server transport.
  EXPECT_EQ(processClientTransport().dialer.timeout, std::chrono::seconds(8));
  EXPECT_EQ(processServerTransport().dialer.timeout, std::chrono::seconds(8));
  EXPECT_FALSE(processServerTransport().SOCKS5Enabled());
}

}  // namespace
