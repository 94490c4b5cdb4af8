#include "frontends/tproxy/tcp_tproxy.h"

#include "transparent_fixture.h"

namespace {

using namespace testing_support;

class TCPTProxyTest : public TransparentTest {
 protected:
  void start() {
    auto t = io->run(tproxy::NewTCPTProxy({tunnel, ":" + std::to_string(port), {}, {onConn(), onError()}}));
    ASSERT_TRUE(t.ok()) << t.error().text();
    serve(*t);
    ASSERT_TRUE(net->waitBound("tcp", port)) << serveLog->events().size();
    ASSERT_TRUE(net->tproxy("tcp", 443, port));
  }
};

// The application reaches an address that exists nowhere; the listener sees
// it as its own local address and asks the tunnel for exactly that.
TEST_F(TCPTProxyTest, DivertedConnectionReachesTheTunnelAsItsOriginalDestination) {
  start();
  struct Case {
    std::string url, dialed, src, dst;
  };
  const Case cases[] = {
      {"http://203.0.113.5:443/", "203.0.113.5:443", "192.0.2.2:", "203.0.113.5:443"},
      {"http://[2001:db8::1]:443/", "[2001:db8::1]:443", "[fd7a:7470::2]:", "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    expectFetchThroughTunnel(c.url, c.dialed, c.src, c.dst);
    if (HasFatalFailure()) return;
    const auto ev = log->events();
    EXPECT_EQ(ev[1].rfind("end " + c.src, 0), 0u) << ev[1];
  }
  EXPECT_TRUE(serveLog->events().empty());
}

TEST_F(TCPTProxyTest, RefusedDestinationIsReportedOnceAndClosesTheConnection) {
  start();
  tunnel->failDials = base::Error::New("connection rejected: blocked by server");
  auto r = net->inApp("curl -sS --max-time 20 http://203.0.113.5:443/");
  EXPECT_NE(r.status, 0);
  ASSERT_TRUE(log->waitForCount(2));
  auto ev = log->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].rfind("conn 192.0.2.2:", 0), 0u) << ev[0];
  EXPECT_NE(ev[1].find("203.0.113.5:443 connection rejected: blocked by server"), std::string::npos) << ev[1];
}

}  // namespace
