#include "frontends/tproxy/udp_tproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "frontends/tproxy/transparent.h"

#include "transparent_fixture.h"

namespace {

using namespace testing_support;

class UDPTProxyTest : public TransparentTest {
 protected:
  void start(base::Duration timeout) {
    auto t = io->run(tproxy::NewUDPTProxy({tunnel, ":" + std::to_string(port), timeout, {onConn(), onError()}}));
    ASSERT_TRUE(t.ok()) << t.error().text();
    listener = *t;
    serve(listener);
    ASSERT_TRUE(net->waitBound("udp", port));
    ASSERT_TRUE(net->tproxy("udp", 53, port));
  }

  // One application: sends payload to target and prints what comes back
  // from target itself (socat's UDP socket is connected to it).
  ShellResult exchange(const std::string& target, const std::string& payload) const {
    return net->inApp("printf " + payload + " | socat -t 10 - " + target);
  }

  std::shared_ptr<tproxy::UDPTProxy> listener;
};

// The reply reaches the application from the original destination, and the
// tunnel is asked for exactly that destination.
TEST_F(UDPTProxyTest, DivertedDatagramIsAnsweredFromItsOriginalDestination) {
  start(std::chrono::seconds(30));
  struct Case {
    std::string target, payload, dst, src;
  };
  const Case cases[] = {
      {"UDP4:198.51.100.53:53", "query-four", "198.51.100.53:53", "192.0.2.2:"},
      {"UDP6:[2001:db8::1]:53", "query-six", "[2001:db8::1]:53", "[fd7a:7470::2]:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    log->clear();
    auto r = exchange(c.target, c.payload);
    EXPECT_EQ(r.out, c.payload);
    auto sent = tunnel->udpSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().substr(sent.back().find('|') + 1), c.dst);
    ASSERT_TRUE(log->waitForCount(1));
    auto ev = log->events();
    EXPECT_EQ(ev[0].rfind("conn " + c.src, 0), 0u) << ev[0];
    EXPECT_NE(ev[0].find(" " + c.dst), std::string::npos) << ev[0];
  }
  EXPECT_TRUE(serveLog->events().empty());
}

// Two applications (two source ports) to one destination: two flows, each
// with its own session, each ended once by its idle time-out.
TEST_F(UDPTProxyTest, SeparateFlowsPerApplicationEndOnceWhenIdle) {
  start(std::chrono::seconds(2));
  EXPECT_EQ(exchange("UDP4:198.51.100.53:53", "first").out, "first");
  EXPECT_EQ(exchange("UDP4:198.51.100.53:53", "second").out, "second");
  ASSERT_TRUE(log->waitFor([](const auto& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("end ", 0) == 0; }) >= 2;
  }));
  auto ev = log->events();
  std::vector<std::string> conns, ends;
  for (const auto& e : ev) (e.rfind("conn ", 0) == 0 ? conns : ends).push_back(e);
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_NE(conns[0], conns[1]);  // different source ports
  ASSERT_EQ(ends.size(), 2u);
  for (const auto& e : ends) EXPECT_EQ(e.substr(e.size() - 8), " timeout") << e;
  const auto sent = tunnel->udpSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "1|198.51.100.53:53");
  EXPECT_EQ(sent[1], "2|198.51.100.53:53");
}

// A flow whose tunnel session ends (its connection gone) ends at once with
// that error, not after its idle time-out.
TEST_F(UDPTProxyTest, FlowEndsWithItsTunnelSession) {
  start(std::chrono::seconds(60));
  EXPECT_EQ(net->inApp("printf query | socat -t 1 - UDP4:198.51.100.53:53").out, "query");
  ASSERT_TRUE(log->waitForCount(1));
  tunnel->endSessions();
  ASSERT_TRUE(log->waitForCount(2)) << "the flow outlived its session";
  auto ev = log->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1], "end " + ev[0].substr(5) + " closed");
}

// The application's side of a flow with several senders: an unconnected
// socket that hears anyone.
void sendDatagram(const AppSocket& s, const std::string& ip, std::uint16_t port, const std::string& payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  ::sendto(s.fd(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Datagrams as "payload@source", up to and with the first whose payload is
// last, or until a wait runs out.
std::vector<std::string> receiveUntil(const AppSocket& s, const std::string& last) {
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(s.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    const std::string payload(buf, static_cast<std::size_t>(n));
    got.push_back(payload + "@" + ip + ":" + std::to_string(ntohs(from.sin_port)));
    if (payload == last) break;
  }
  return got;
}

// Each answer reaches the application from the source the tunnel reports,
// through a socket of that address; an answer whose source is not one the
// application could be answered from, or is this host's own, is dropped, and
// the flow carries on.
TEST_F(UDPTProxyTest, AnswersComeFromTheirTrueSourceOrNotAtAll) {
  start(std::chrono::seconds(30));
  const auto app = net->appSocket(SOCK_DGRAM, std::chrono::seconds(5));
  ASSERT_TRUE(app.valid());
  // The flow first: until its first datagram is answered, the next ones may
  // still reach the listening socket and start flows of their own.
  sendDatagram(app, "198.51.100.53", 53, "hello");
  ASSERT_EQ(receiveUntil(app, "hello"), std::vector<std::string>{"hello@198.51.100.53:53"});
  struct Case {
    std::string source, deliveredFrom;  // empty: dropped
  };
  const Case cases[] = {
      {"198.51.100.54:53", "198.51.100.54:53"},      // another host
      {"198.51.100.53:5300", "198.51.100.53:5300"},  // the destination's other port
      {"192.0.2.1:53", ""},                          // this host, on the application's link
      {"127.0.0.1:53", ""},
      {"[2001:db8::9]:53", ""},  // the other family
      {"198.51.100.54:0", ""},
      {"0.0.0.0:53", ""},
      // A socket bound to these would send from this host's address.
      {"224.0.0.251:5353", ""},
      {"192.0.2.255:53", ""},
      {"255.255.255.255:53", ""},
      {"nonsense", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    sendDatagram(app, "198.51.100.53", 53, "from " + c.source + "\nanswer");
    sendDatagram(app, "198.51.100.53", 53, "marker");
    std::vector<std::string> expected;
    if (!c.deliveredFrom.empty()) expected.push_back("answer@" + c.deliveredFrom);
    expected.push_back("marker@198.51.100.53:53");
    EXPECT_EQ(receiveUntil(app, "marker"), expected);
  }
  EXPECT_EQ(log->events().size(), 1u) << testing::PrintToString(log->events());
}

// A flow keeps a socket for at most 16 other sources; answers from more are
// dropped. What the application sends to one of them goes through the
// flow's own session; once the flow has ended, the next datagram to it
// starts a flow of its own.
TEST_F(UDPTProxyTest, OtherSourcesAreBoundedPerFlowAndCloseWithIt) {
  start(std::chrono::seconds(5));
  const auto app = net->appSocket(SOCK_DGRAM, std::chrono::seconds(5));
  ASSERT_TRUE(app.valid());
  sendDatagram(app, "198.51.100.53", 53, "hello");  // the flow first, as above
  ASSERT_EQ(receiveUntil(app, "hello"), std::vector<std::string>{"hello@198.51.100.53:53"});
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string source = "198.51.100." + std::to_string(100 + i) + ":53";
    sendDatagram(app, "198.51.100.53", 53, "from " + source + "\n" + std::to_string(i));
    if (i < 16) expected.push_back(std::to_string(i) + "@" + source);
  }
  sendDatagram(app, "198.51.100.53", 53, "marker");
  expected.push_back("marker@198.51.100.53:53");
  EXPECT_EQ(receiveUntil(app, "marker"), expected);

  sendDatagram(app, "198.51.100.100", 53, "back");
  EXPECT_EQ(receiveUntil(app, "back"), std::vector<std::string>{"back@198.51.100.100:53"});
  auto sent = tunnel->udpSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "1|198.51.100.100:53");

  ASSERT_TRUE(log->waitFor([](const auto& ev) { return ev.size() >= 2; }));
  EXPECT_EQ(log->events()[1].substr(log->events()[1].size() - 8), " timeout");
  sendDatagram(app, "198.51.100.100", 53, "again");
  EXPECT_EQ(receiveUntil(app, "again"), std::vector<std::string>{"again@198.51.100.100:53"});
  sent = tunnel->udpSent();
  EXPECT_EQ(sent.back(), "2|198.51.100.100:53");
  ASSERT_TRUE(log->waitForCount(3));
  EXPECT_NE(log->events()[2].find(" 198.51.100.100:53"), std::string::npos) << log->events()[2];
}

TEST(UDPTProxyConstruction, ZeroTimeoutBecomesSixtySeconds) {
  IORunner io;
  tproxy::Events quiet{[](const net::Endpoint&, const net::Endpoint&) {},
                       [](const net::Endpoint&, const net::Endpoint&, const base::Error&) {}};
  auto t = io.run(tproxy::NewUDPTProxy({std::make_shared<LoopbackTunnel>(), "127.0.0.1:0", {}, std::move(quiet)}));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Timeout, std::chrono::seconds(60));
}

}  // namespace

namespace {

// A plain UDP socket on loopback, with or without the original-destination
// option, and a datagram sent to it.
struct Received {
  base::Result<std::optional<tproxy::Datagram>> got;
  std::uint16_t port = 0;
};

Received receiveOne(bool askForDestination) {
  boost::asio::io_context ctx;
  boost::asio::ip::udp::socket s(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int on = 1;
  if (askForDestination) ::setsockopt(s.native_handle(), SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof on);
  boost::asio::ip::udp::socket sender(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  sender.send_to(boost::asio::buffer(std::string("x")), s.local_endpoint());
  s.wait(boost::asio::socket_base::wait_read);
  std::vector<std::uint8_t> buf(64);
  return {tproxy::receiveDiverted(s.native_handle(), buf), s.local_endpoint().port()};
}

// The listener drops a datagram without a destination and keeps serving;
// this is what tells it so.
TEST(DivertedReceive, ReportsTheOriginalDestinationOnlyWhenTheKernelGivesIt) {
  auto with = receiveOne(true);
  ASSERT_TRUE(with.got.ok());
  ASSERT_TRUE(*with.got);
  EXPECT_EQ((*with.got)->n, 1u);
  ASSERT_TRUE((*with.got)->dst);
  EXPECT_EQ(net::toString(*(*with.got)->dst), "127.0.0.1:" + std::to_string(with.port));

  auto without = receiveOne(false);
  ASSERT_TRUE(without.got.ok());
  ASSERT_TRUE(*without.got);
  EXPECT_EQ((*without.got)->n, 1u);
  EXPECT_FALSE((*without.got)->dst);
}

}  // namespace
