#include "frontends/redirect/tcp_redirect.h"

#include <netinet/in.h>

#include "frontends/redirect/orig_dst.h"
#include "net/tcp_conn.h"
#include "transparent_fixture.h"

namespace {

using namespace testing_support;

class TCPRedirectTest : public TransparentTest {
 protected:
  void start() {
    auto r = io->run(redirect::NewTCPRedirect({tunnel, ":" + std::to_string(port), {}, {onConn(), onError()}}));
    ASSERT_TRUE(r.ok()) << r.error().text();
    serve(*r);
    ASSERT_TRUE(net->waitBound("tcp", port));
    ASSERT_TRUE(net->redirect(80, port));
  }
};

TEST_F(TCPRedirectTest, RedirectedConnectionReachesTheTunnelAsItsOriginalDestination) {
  start();
  struct Case {
    std::string url, dialed, src;
  };
  const Case cases[] = {
      {"http://203.0.113.5/", "203.0.113.5:80", "192.0.2.2:"},
      {"http://[2001:db8::1]/", "[2001:db8::1]:80", "[fd7a:7470::2]:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    expectFetchThroughTunnel(c.url, c.dialed, c.src, c.dialed);
  }
}

// Without a redirect the kernel names the listener itself: such a
// connection is closed without a word.
TEST_F(TCPRedirectTest, DirectConnectionOnLoopbackIsClosedWithoutCallbacks) {
  start();
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto conn = io->run(net::dialTCP({boost::asio::ip::make_address(host), port}, std::chrono::seconds(10)));
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    std::vector<std::uint8_t> buf(16);
    auto r = io->run((*conn)->read(buf));
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.failed());
  }
  EXPECT_TRUE(log->events().empty());
  EXPECT_TRUE(tunnel->tcpDialed().empty());
}

// A connection redirected from another port of this host's own addresses,
// in either family, one added after the listener started included: carried,
// it would come back. Closed before the tunnel or the callbacks hear of it.
TEST_F(TCPRedirectTest, ConnectionToThisHostIsClosedWithoutCallbacks) {
  start();
  ASSERT_TRUE(net->addProxyAddress("198.18.0.1/32"));
  expectClosedUnheard({"http://192.0.2.1/", "http://[fd7a:7470::1]/", "http://198.18.0.1/"});
}

TEST(OriginalDestinationRecord, DecodesBothFamiliesAndRejectsOthers) {
  redirect::SockAddr v4{};
  v4.family = AF_INET;
  v4.port = {0x00, 0x50};
  v4.data = {192, 0, 2, 10};
  auto e4 = redirect::toEndpoint(v4);
  ASSERT_TRUE(e4.ok());
  EXPECT_EQ(net::toString(*e4), "192.0.2.10:80");

  redirect::SockAddr v6{};
  v6.family = AF_INET6;
  v6.port = {0x01, 0xbb};
  v6.data = {0xff, 0xff, 0xff, 0xff, 0x20, 0x01, 0x0d, 0xb8};  // flow information, then the address
  v6.data[19] = 1;
  v6.data[20] = 0x7f;  // scope identifier, not read
  auto e6 = redirect::toEndpoint(v6);
  ASSERT_TRUE(e6.ok());
  EXPECT_EQ(net::toString(*e6), "[2001:db8::1]:443");

  redirect::SockAddr other{};
  other.family = 1;
  auto bad = redirect::toEndpoint(other);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "unknown address family");
}

}  // namespace
