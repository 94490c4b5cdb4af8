#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "net/udp_conn.h"
#include "socks5_fixture.h"

namespace socks5_test {
namespace {

using namespace socks5;
namespace asio = boost::asio;

const auto loopback = asio::ip::make_address("127.0.0.1");

using UDPClient = testing_support::SOCKS5Association;

class UDPAssociateTest : public SOCKS5Test {
 protected:
  UDPClient associate() { return peer().associate(); }
  void sendTo(net::UDPConn& from, const UDPClient& c, const std::string& dst, const std::string& text,
              std::uint8_t frag = 0) {
    peer().sendTo(from, c, dst, text, frag);
  }
  std::string receive(const UDPClient& c) { return peer().receive(c); }

  std::string echoAddr() { return "127.0.0.1:" + std::to_string(echo); }

  std::uint16_t echo = testing_support::startUDPEcho(io);
};

TEST_F(UDPAssociateTest, DatagramsGoThroughTheTunnelAndComeBackWrapped) {
  start();
  auto c = associate();
  ASSERT_EQ(c.reply.size(), 10u);
  EXPECT_EQ(Bytes(c.reply.begin(), c.reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
  EXPECT_NE(c.relay.port(), 0);

  // A datagram from another host cannot claim the association.
  auto otherHost = *net::listenUDP(io.executor(), net::Endpoint(asio::ip::make_address("127.0.0.2"), 0));
  sendTo(*otherHost, c, echoAddr(), "foreign");
  sendTo(*c.socket, c, echoAddr(), "ping");
  EXPECT_EQ(receive(c), echoAddr() + "|ping");

  // A fragment is dropped; the whole datagram after it is relayed.
  sendTo(*c.socket, c, echoAddr(), "fragment", 1);
  sendTo(*c.socket, c, echoAddr(), "whole");
  EXPECT_EQ(receive(c), echoAddr() + "|whole");

  // Once latched, the association ignores every other source, even on the
  // same host. Answers go to the latched address, so a relayed stranger
  // would show up here first.
  auto stranger = *net::listenUDP(io.executor(), net::Endpoint(loopback, 0));
  sendTo(*stranger, c, echoAddr(), "stranger");
  sendTo(*c.socket, c, echoAddr(), "again");
  EXPECT_EQ(receive(c), echoAddr() + "|again");
  EXPECT_EQ(tunnel->udpDials.load(), 1);
  EXPECT_EQ(tunnel->udpWrites->load(), 3);  // ping, whole, again

  c.control->close();
  ASSERT_TRUE(log->waitForCount(2));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"udp assoc", "udp end EOF"}));
  EXPECT_EQ(tunnel->udpCloses->load(), 1);
  // The relay socket is gone with the association.
  EXPECT_TRUE(testing_support::waitUDPBound(c.relay.port(), false));
}

// An application that names in its request where its datagrams will come
// from gets the association for that sender alone, whoever sends first; what
// it leaves zero is learnt from the first datagram, as without a declaration.
TEST_F(UDPAssociateTest, DeclaredSenderIsTheOnlyOneRelayed) {
  start();
  struct Case {
    const char* name;
    const char* appHost;       // where the application's socket is
    const char* intruderHost;  // where the socket that sends first is
    std::string (*declared)(std::uint16_t appPort);
  };
  const std::vector<Case> cases{
      {"address and port", "127.0.0.1", "127.0.0.1", [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); }},
      {"port only", "127.0.0.1", "127.0.0.1", [](std::uint16_t p) { return "0.0.0.0:" + std::to_string(p); }},
      {"port and the unspecified IPv6 address", "127.0.0.1", "127.0.0.1",
       [](std::uint16_t p) { return "[::]:" + std::to_string(p); }},
      // The intruder has the control connection's address.
      {"address only", "127.0.0.2", "127.0.0.1", [](std::uint16_t) { return std::string("127.0.0.2:0"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = *net::listenUDP(io.executor(), net::Endpoint(asio::ip::make_address(c.appHost), 0));
    auto intruder = *net::listenUDP(io.executor(), net::Endpoint(asio::ip::make_address(c.intruderHost), 0));
    auto a = peer().associate(app, *Address::fromHostPort(c.declared(app->localAddr().port())));
    ASSERT_EQ(a.reply.size(), 10u);
    // The relay reads its socket in order: the intruder's datagram is
    // handled before the application's.
    sendTo(*intruder, a, echoAddr(), "intruder");
    sendTo(*a.socket, a, echoAddr(), "app");
    EXPECT_EQ(receive(a), echoAddr() + "|app");
    Bytes buf(64);
    intruder->setReadDeadline(base::Clock::now() + std::chrono::milliseconds(300));
    EXPECT_TRUE(io.run(intruder->readFrom(buf)).err.failed()) << "the intruder got an answer";
    a.control->close();
  }
  EXPECT_EQ(tunnel->udpWrites->load(), static_cast<int>(cases.size()));  // the applications' datagrams only
}

TEST_F(UDPAssociateTest, BoundAddressIsTheOneTheApplicationConnectedTo) {
  start({.host = ""});
  auto c = associate();
  ASSERT_EQ(c.reply.size(), 10u);
  EXPECT_EQ(Bytes(c.reply.begin(), c.reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
  sendTo(*c.socket, c, echoAddr(), "wildcard");
  EXPECT_EQ(receive(c), echoAddr() + "|wildcard");
}

TEST_F(UDPAssociateTest, IdleAssociationOutlivesTheHandshakeTimeout) {
  start({.timeout = std::chrono::milliseconds(200)});
  auto c = associate();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  sendTo(*c.socket, c, echoAddr(), "still here");
  EXPECT_EQ(receive(c), echoAddr() + "|still here");
  EXPECT_EQ(log->events(), (std::vector<std::string>{"udp assoc"}));
}

TEST_F(UDPAssociateTest, TunnelFailureIsAnsweredOne) {
  start();
  tunnel->failDials = base::Error::New("tunnel down");
  auto c = associate();
  EXPECT_EQ(c.reply, replyWith(repServerFailure));
  EXPECT_TRUE(closedByServer(*c.control));
  ASSERT_TRUE(log->waitForCount(2));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"udp assoc", "udp end tunnel down"}));
}

// The association cannot relay without its tunnel session: once the tunnel
// ends that, the application learns it from its control connection, whether
// or not it has sent anything yet.
TEST_F(UDPAssociateTest, AssociationEndsWithItsTunnelSession) {
  start();
  for (const bool relayedFirst : {true, false}) {
    SCOPED_TRACE(relayedFirst ? "after a datagram" : "before any datagram");
    log->clear();
    auto c = associate();
    ASSERT_EQ(c.reply.size(), 10u);
    if (relayedFirst) {
      sendTo(*c.socket, c, echoAddr(), "ping");
      EXPECT_EQ(receive(c), echoAddr() + "|ping");
    }
    tunnel->endSessions();
    EXPECT_TRUE(closedByServer(*c.control));
    ASSERT_TRUE(log->waitForCount(2));
    EXPECT_EQ(log->events(), (std::vector<std::string>{"udp assoc", "udp end closed"}));
    EXPECT_TRUE(testing_support::waitUDPBound(c.relay.port(), false));
  }
}

TEST_F(UDPAssociateTest, AccessControlDecidesEachDatagram) {
  auto engine = ruleEngine(verdictRules);
  start({.engine = engine});
  auto c = associate();
  const std::string port = std::to_string(echo);

  // Direct and hijacked datagrams leave from the direct socket; the answer
  // names its real source.
  sendTo(*c.socket, c, "direct.test:" + port, "direct");
  EXPECT_EQ(receive(c), echoAddr() + "|direct");
  sendTo(*c.socket, c, "hijacked.test:" + port, "hijacked");
  EXPECT_EQ(receive(c), echoAddr() + "|hijacked");
  EXPECT_EQ(tunnel->udpWrites->load(), 0);

  // Dropped datagrams leave nothing behind; what follows is relayed.
  sendTo(*c.socket, c, "blocked.test:" + port, "blocked");
  sendTo(*c.socket, c, "unresolvable.test:" + port, "unresolvable");
  sendTo(*c.socket, c, echoAddr(), "proxied");
  EXPECT_EQ(receive(c), echoAddr() + "|proxied");
  EXPECT_EQ(tunnel->udpWrites->load(), 1);
}

}  // namespace
}  // namespace socks5_test
