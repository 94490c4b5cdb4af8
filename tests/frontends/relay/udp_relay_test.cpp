/*
 * Tests the UDP relay by sending datagrams from loopback clients through a loopback tunnel to an
 * echo server, a chatty remote or socat, and checking the replies, the tunnel's dial and close
 * counters and the events the relay reports. The fixture starts a relay on a free port and records
 * each connection and error event as "conn <port>", "expired <port>" or "error <text> <port>", so
 * one ordered list of strings shows the session lifecycle. Every session is keyed by the sender's
 * port, and tests compare these strings against the client socket's own port.
 */
#include "frontends/relay/udp_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "loopback_servers.h"
#include "loopback_tunnel.h"
#include "net/udp_conn.h"

namespace {

namespace asio = boost::asio;
using namespace testing_support;
using base::Error;

const auto loopback = asio::ip::make_address("127.0.0.1");

// Takes the relay by shared_ptr so the detached coroutine keeps it alive for as long as it serves.
base::Task<void> serve(std::shared_ptr<relay::UDPRelay> r) { co_await r->listenAndServe(); }

class UDPRelayTest : public ::testing::Test {
 protected:
  // A zero timeout is passed through as is; the construction test below shows that the relay turns
  // it into sixty seconds.
  std::uint16_t startRelay(std::string remote, base::Duration timeout) {
    auto port = freePort();
    // Both callbacks copy the log's shared_ptr, so they stay usable however long the relay keeps
    // them.
    relay::Events events{[log = log](const net::Endpoint& c) { log->add("conn " + std::to_string(c.port())); },
                         [log = log](const net::Endpoint& c, const Error& e) {
                           // Only the inactivity error is logged as "expired"; any other error
                           // keeps its text, e.g. a tunnel close logs "error closed 40001".
                           log->add((e == relay::errSessionInactive() ? "expired " : "error " + e.text() + " ") +
                                    std::to_string(c.port()));
                         }};
    auto r = io.run(relay::NewUDPRelay(
        {{tunnel, "127.0.0.1:" + std::to_string(port), timeout, std::move(events)}, std::move(remote)}));
    EXPECT_TRUE(r.ok()) << r.error().text();
    relay = *r;
    // Serving runs detached on the runner's context, so the relay handles datagrams whenever a
    // later io.run drives that context.
    asio::co_spawn(io.context(), serve(relay), asio::detached);
    // Waits until the port shows as bound, so the first datagram a test sends is not lost to a
    // port nobody listens on yet.
    EXPECT_TRUE(waitUDPBound(port));
    return port;
  }

  std::shared_ptr<net::UDPConn> client() {
    // Port 0 gives each client its own ephemeral port, and so its own session at the relay.
    auto s = net::listenUDP(io.executor(), net::Endpoint(loopback, 0));
    EXPECT_TRUE(s.ok());
    return *s;
  }

  // Sends payload to the relay and waits (bounded) for one answer.
  std::vector<std::uint8_t> exchange(net::UDPConn& c, std::uint16_t port, std::vector<std::uint8_t> payload) {
    io.run(c.writeTo(payload, net::Endpoint(loopback, port)));
    std::vector<std::uint8_t> buf(65535);
    // The ten-second deadline makes a lost datagram fail the test instead of hanging it.
    c.setReadDeadline(base::Clock::now() + std::chrono::seconds(10));
    auto r = io.run(c.readFrom(buf));
    EXPECT_FALSE(r.err.failed()) << r.err.text();
    // Trims the 65535-byte buffer to the datagram's real length, so the result compares equal to
    // the payload.
    buf.resize(r.n);
    return buf;
  }

  IORunner io;
  // The tunnel's counters (udpDials, udpCloses) and its failDials switch are what the tests check
  // and set.
  std::shared_ptr<LoopbackTunnel> tunnel = std::make_shared<LoopbackTunnel>();
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<relay::UDPRelay> relay;
};

TEST_F(UDPRelayTest, SocatGetsA3000ByteDatagramBackWhole) {
  auto echo = startUDPEcho(io);
  auto port = startRelay("127.0.0.1:" + std::to_string(echo), {});
  auto data = randomBytes(3000);
  auto in = tempPath("udp-in"), out = tempPath("udp-out");
  // The shell below keeps socat's input open until the output file reaches 3000 bytes, or for at
  // most 400 × 0.05 s = 20 s, so socat is still reading when the echoed datagram comes back.
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // socat sends what one read of its input gives as one datagram.
  auto res = runShell("rm -f " + out + "; touch " + out + "; (cat " + in + "; for i in $(seq 400); do [ $(stat -c%s " +
                      out + ") -ge 3000 ] && break; sleep 0.05; done)" +
                      " | socat -b 65535 - UDP:127.0.0.1:" + std::to_string(port) + " > " + out);
  EXPECT_EQ(res.status, 0);
  std::ifstream f(out, std::ios::binary);
  std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A size equal to 3000 shows that the datagram came back as one piece and was not cut.
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(UDPRelayTest, EachSenderHasItsOwnSessionAndGetsItsOwnReplies) {
  auto echo = startUDPEcho(io);
  auto port = startRelay("127.0.0.1:" + std::to_string(echo), {});
  auto a = client(), b = client();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::uint8_t> pa{'a', static_cast<std::uint8_t>(round)}, pb{'b', static_cast<std::uint8_t>(round)};
    EXPECT_EQ(exchange(*a, port, pa), pa);
    EXPECT_EQ(exchange(*b, port, pb), pb);
  }
  // Three rounds from two senders dial only twice, so each sender's later datagrams reuse its
  // first session.
  EXPECT_EQ(tunnel->udpDials.load(), 2);
  auto ev = log->events();
  EXPECT_EQ(ev, (std::vector<std::string>{"conn " + std::to_string(a->localAddr().port()),
                                          "conn " + std::to_string(b->localAddr().port())}));
}

TEST_F(UDPRelayTest, QuietSessionExpiresOnceAndTheNextDatagramOpensANewOne) {
  auto echo = startUDPEcho(io);
  // With a one-second timeout, the session ends between the two exchanges without the client doing
  // anything.
  auto port = startRelay("127.0.0.1:" + std::to_string(echo), std::chrono::seconds(1));
  auto c = client();
  auto me = std::to_string(c->localAddr().port());
  std::vector<std::uint8_t> p{1, 2, 3};
  EXPECT_EQ(exchange(*c, port, p), p);
  // The second event can only be the expiry, because nothing else is sent in between.
  ASSERT_TRUE(log->waitForCount(2));
  EXPECT_EQ(log->events()[1], "expired " + me);
  // The same sender opens a new session, which logs another "conn" and later expires too.
  EXPECT_EQ(exchange(*c, port, p), p);
  ASSERT_TRUE(log->waitForCount(4));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"conn " + me, "expired " + me, "conn " + me, "expired " + me}));
  EXPECT_EQ(tunnel->udpDials.load(), 2);
  // Each expired session closed its tunnel session, so the closes match the two dials.
  EXPECT_EQ(tunnel->udpCloses->load(), 2);
}

// A sender that never pauses would otherwise feed the ended session for
// as long as it sends, and never be answered again.
TEST_F(UDPRelayTest, SessionEndedByTheTunnelIsReportedAndTheNextDatagramOpensANewOne) {
  auto echo = startUDPEcho(io);
  // A sixty-second timeout rules out expiry, so the end logged below can only come from the
  // tunnel.
  auto port = startRelay("127.0.0.1:" + std::to_string(echo), std::chrono::seconds(60));
  auto c = client();
  auto me = std::to_string(c->localAddr().port());
  std::vector<std::uint8_t> p{4, 5, 6};
  EXPECT_EQ(exchange(*c, port, p), p);
  // Ends the tunnel's open sessions, which the relay must report as an error with the text
  // "closed".
  tunnel->endSessions();
  ASSERT_TRUE(log->waitForCount(2)) << "no end reported";
  EXPECT_EQ(log->events()[1], "error closed " + me);
  // The exchange succeeds only if the relay dials anew, which the dial count of 2 confirms.
  EXPECT_EQ(exchange(*c, port, p), p);
  EXPECT_EQ(log->events(), (std::vector<std::string>{"conn " + me, "error closed " + me, "conn " + me}));
  EXPECT_EQ(tunnel->udpDials.load(), 2);
}

// Answers `replies` datagrams, one every `interval`, to the first datagram
// it receives; returns its port.
std::uint16_t startChattyRemote(IORunner& io, int replies, base::Duration interval) {
  auto s = net::listenUDP(io.executor(), net::Endpoint(loopback, 0));
  EXPECT_TRUE(s.ok());
  auto chat = [](std::shared_ptr<net::UDPConn> s, int replies, base::Duration interval) -> base::Task<void> {
    std::vector<std::uint8_t> buf(65535);
    // The first datagram's source is the relay's tunnel side, and every reply goes back to that
    // address.
    auto r = co_await s->readFrom(buf);
    if (r.err.failed()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < replies; ++i) {
      timer.expires_after(interval);
      // as_tuple turns a cancelled or failed wait into a returned error instead of an exception,
      // so the loop just moves on to the write.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      const std::vector<std::uint8_t> reply{static_cast<std::uint8_t>(i)};
      co_await s->writeTo(reply, r.from);
    }
  };
  // The socket is moved into the coroutine by shared_ptr, so it outlives this function.
  asio::co_spawn(io.context(), chat(*s, replies, interval), asio::detached);
  return (*s)->localAddr().port();
}

TEST_F(UDPRelayTest, RepliesAloneKeepTheSessionAliveUntilBothSidesAreQuiet) {
  // The remote goes on answering for more than twice the time-out after
  // the sender's only datagram.
  constexpr int replies = 14;
  // 14 replies at 300 ms span 4.2 s, which is more than twice the 2 s timeout started by the
  // sender's single datagram.
  auto remote = startChattyRemote(io, replies, std::chrono::milliseconds(300));
  auto port = startRelay("127.0.0.1:" + std::to_string(remote), std::chrono::seconds(2));
  auto c = client();
  auto me = std::to_string(c->localAddr().port());
  const std::vector<std::uint8_t> once{1};
  io.run(c->writeTo(once, net::Endpoint(loopback, port)));
  std::vector<std::uint8_t> buf(64);
  for (int i = 0; i < replies; ++i) {
    c->setReadDeadline(base::Clock::now() + std::chrono::seconds(10));
    auto r = io.run(c->readFrom(buf));
    ASSERT_FALSE(r.err.failed()) << "reply " << i << ": " << r.err.text();
    ASSERT_EQ(r.n, 1u);
    EXPECT_EQ(buf[0], i);
  }
  // No expiry while replies keep arriving shows that traffic from the remote alone counts as
  // activity.
  EXPECT_EQ(log->events(), (std::vector<std::string>{"conn " + me}));
  // Once the remote falls silent, the session expires after the timeout.
  ASSERT_TRUE(log->waitForCount(2));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"conn " + me, "expired " + me}));
  EXPECT_EQ(tunnel->udpDials.load(), 1);
}

TEST_F(UDPRelayTest, FailedDialDropsTheDatagramAndTheNextOneTriesAgain) {
  auto echo = startUDPEcho(io);
  auto port = startRelay("127.0.0.1:" + std::to_string(echo), {});
  // Set after start, so only dials made for later datagrams fail.
  tunnel->failDials = Error::New("tunnel down");
  auto c = client();
  auto me = std::to_string(c->localAddr().port());
  std::vector<std::uint8_t> p{7};
  io.run(c->writeTo(p, net::Endpoint(loopback, port)));
  ASSERT_TRUE(log->waitForCount(2));
  // The "conn" event is logged before the dial, so a failed dial still shows up as a connection
  // followed by its error.
  EXPECT_EQ(log->events(), (std::vector<std::string>{"conn " + me, "error tunnel down " + me}));
  tunnel->failDials = Error{};
  EXPECT_EQ(exchange(*c, port, p), p);
  // Three events are conn, error, conn: the retry opened a new session without a second failure.
  EXPECT_EQ(log->events().size(), 3u);
}

TEST_F(UDPRelayTest, EmptyDatagramOpensNoSession) {
  auto echo = startUDPEcho(io);
  auto port = startRelay("127.0.0.1:" + std::to_string(echo), {});
  auto c = client();
  // A zero-length datagram is sent first and must be ignored.
  io.run(c->writeTo({}, net::Endpoint(loopback, port)));
  std::vector<std::uint8_t> p{9};
  EXPECT_EQ(exchange(*c, port, p), p);  // datagrams are handled in order
  // One dial and one event mean the empty datagram opened no session.
  EXPECT_EQ(tunnel->udpDials.load(), 1);
  EXPECT_EQ(log->events().size(), 1u);
}

TEST(UDPRelayConstruction, ZeroTimeoutMeansSixtySeconds) {
  IORunner io;
  relay::Events quiet{[](const net::Endpoint&) {}, [](const net::Endpoint&, const Error&) {}};
  // Binding port 0 with remote "x:1" still constructs, so the remote is not resolved at
  // construction.
  auto r =
      io.run(relay::NewUDPRelay({{std::make_shared<LoopbackTunnel>(), "127.0.0.1:0", {}, std::move(quiet)}, "x:1"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Timeout, std::chrono::seconds(60));
  // The expiry text is what the relay's own error carries; the fixture above logs this case as
  // "expired" and not by its text.
  EXPECT_EQ(relay::errSessionInactive().text(), "inactivity timeout");
}

}  // namespace
