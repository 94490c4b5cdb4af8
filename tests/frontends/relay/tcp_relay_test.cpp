/*
 * Tests the TCP relay by running it over a loopback tunnel against local destination servers and
 * checking both the bytes clients get back and the per-connection events the relay reports.
 * startRelay builds the relay with callbacks that write "conn" and "end" lines into a shared log,
 * runs listenAndServe in the background, and waits until the port accepts connections. That
 * readiness probe itself produces one start and one end event, so connEvents hides them from
 * assertions. Each test then drives traffic with socat or a direct dial and checks the end reason
 * logged for its connection.
 */
#include "frontends/relay/tcp_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>

#include "loopback_servers.h"
#include "loopback_tunnel.h"
#include "net/tcp_conn.h"

namespace {

namespace asio = boost::asio;
using namespace testing_support;
using base::Error;

// Reduces EOF and timeout errors to a fixed word, so tests can check the suffix of an end line
// regardless of the error's full text.
std::string describe(const Error& e) {
  if (e == base::eof()) return "EOF";
  if (base::isTimeout(e)) return "timeout";
  return e.text();
}

relay::Events quiet() {
  return {[](const net::Endpoint&) {}, [](const net::Endpoint&, const Error&) {}};
}

// Writes to a separate log so that the result of listenAndServe never shifts the connection event
// counts used by connEvents.
base::Task<void> serve(std::shared_ptr<relay::TCPRelay> r, std::shared_ptr<EventLog> log) {
  Error err = co_await r->listenAndServe();
  log->add("serve ended: " + err.text());
}

class TCPRelayTest : public ::testing::Test {
 protected:
  // Starts a relay to remote on a free port; returns the port.
  std::uint16_t startRelay(std::string remote, base::Duration timeout) {
    auto port = freePort();
    relay::Events events{[log = log](const net::Endpoint& c) { log->add("conn " + net::toString(c)); },
                         [log = log](const net::Endpoint& c, const Error& e) {
                           log->add("end " + net::toString(c) + " " + describe(e));
                         }};
    auto r = io.run(relay::NewTCPRelay(
        {{tunnel, "127.0.0.1:" + std::to_string(port), timeout, std::move(events)}, std::move(remote)}));
    EXPECT_TRUE(r.ok()) << r.error().text();
    relay = *r;
    asio::co_spawn(io.context(), serve(relay, serveLog), asio::detached);
    EXPECT_TRUE(waitTCPListening(port));
    log->waitForCount(2);  // the probe connection's start and end
    // Marks where the test's own connection events begin; connEvents slices the log from this
    // index.
    probeEvents = log->events().size();
    return port;
  }

  std::vector<std::string> connEvents() {
    auto ev = log->events();
    // With probeEvents 2 and a log of four lines, this returns only the last two, the test
    // connection's conn and end.
    return {ev.begin() + static_cast<std::ptrdiff_t>(probeEvents), ev.end()};
  }

  IORunner io;
  std::shared_ptr<LoopbackTunnel> tunnel = std::make_shared<LoopbackTunnel>();
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<EventLog> serveLog = std::make_shared<EventLog>();
  std::shared_ptr<relay::TCPRelay> relay;
  std::size_t probeEvents = 0;
};

TEST_F(TCPRelayTest, SocatThroughRelayToEchoGetsEveryByteBack) {
  auto echo = startTCPEcho(io);
  auto port = startRelay("127.0.0.1:" + std::to_string(echo), std::chrono::seconds(0));
  auto data = randomBytes(200000);
  auto in = tempPath("tcp-in"), out = tempPath("tcp-out");
  // Fills the input file for socat with 200000 random bytes, which are then compared byte for byte
  // with socat's output.
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // socat shuts down its write side at the end of its input and waits for
  // the rest of the echo (for up to 30 s) until the relay ends the stream.
  auto res = runShell("socat -t 30 - TCP:127.0.0.1:" + std::to_string(port) + " < " + in + " > " + out,
                      std::chrono::seconds(60));
  EXPECT_EQ(res.status, 0);
  std::ifstream f(out, std::ios::binary);
  std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);

  // The end event is logged asynchronously, so it may not exist yet when socat exits; waiting for
  // two new events avoids a race.
  ASSERT_TRUE(log->waitFor([&](auto& ev) { return ev.size() >= probeEvents + 2; }));
  auto ev = connEvents();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].rfind("conn 127.0.0.1:", 0), 0u) << ev[0];
  // " EOF" is four characters, so this checks that describe reported a clean end of stream.
  EXPECT_EQ(ev[1].substr(ev[1].size() - 4), " EOF") << ev[1];
  EXPECT_EQ(tunnel->tcpDialed().back(), "127.0.0.1:" + std::to_string(echo));
}

TEST_F(TCPRelayTest, HalfClosedRequestStillGetsItsAnswer) {
  auto dst = startAnswerAfterEnd(io);
  auto port = startRelay("127.0.0.1:" + std::to_string(dst), std::chrono::seconds(30));
  // printf sends the request and ends socat's input, so the relay sees a half-closed client and
  // must still carry the answer back.
  auto res = runShell("printf request | socat -t 30 - TCP:127.0.0.1:" + std::to_string(port), std::chrono::seconds(60));
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out, "got request");
  ASSERT_TRUE(log->waitFor([&](auto& ev) { return ev.size() >= probeEvents + 2; }));
  EXPECT_EQ(connEvents().back().substr(connEvents().back().size() - 4), " EOF") << connEvents().back();
}

TEST_F(TCPRelayTest, ACutTransferReachesTheApplicationAsAReset) {
  auto dst = startCuttingServer(io, 100000);
  auto port = startRelay("127.0.0.1:" + std::to_string(dst), std::chrono::seconds(0));
  auto conn = io.run(net::dialTCP({asio::ip::make_address("127.0.0.1"), port}, std::chrono::seconds(5)));
  ASSERT_TRUE(conn.ok());
  std::vector<std::uint8_t> buf(100000);
  // Reads the full 100000 bytes before writing one byte back; the connection must then end with a
  // reset rather than a clean close.
  EXPECT_FALSE(io.run(net::readFull(**conn, buf)).failed());
  const std::uint8_t ack[] = {'k'};
  EXPECT_FALSE(io.run((*conn)->write(ack)).err.failed());
  EXPECT_TRUE(endsWithReset(io, **conn));
  ASSERT_TRUE(log->waitFor([&](auto& ev) { return ev.size() >= probeEvents + 2; }));
  // The logged end reason must be an error other than EOF, matching the reset the client saw.
  EXPECT_EQ(connEvents().back().find(" EOF"), std::string::npos) << connEvents().back();
}

TEST_F(TCPRelayTest, RefusedDialIsReportedOnceAndClosesTheConnection) {
  auto port = startRelay("127.0.0.1:9", std::chrono::seconds(0));
  // Set only after startRelay returns, so the readiness probe's dial is not affected and only the
  // test's connection fails.
  tunnel->failDials = Error::New("connection rejected: blocked by server");
  auto conn = io.run(net::dialTCP({asio::ip::make_address("127.0.0.1"), port}, std::chrono::seconds(5)));
  ASSERT_TRUE(conn.ok());
  std::vector<std::uint8_t> buf(16);
  auto r = io.run((*conn)->read(buf));
  // The client sees a plain end of stream with no data, while the tunnel's error text appears only
  // in the relay's end event.
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, base::eof());
  ASSERT_TRUE(log->waitFor([&](auto& ev) { return ev.size() >= probeEvents + 2; }));
  auto ev = connEvents();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].rfind("conn ", 0), 0u);
  EXPECT_NE(ev[1].find("connection rejected: blocked by server"), std::string::npos) << ev[1];
}

TEST_F(TCPRelayTest, IdleConnectionEndsWithTimeoutWhenOneIsSet) {
  auto echo = startTCPEcho(io);
  // No data is ever sent, so after 300 ms of idleness the connection should end with the timeout
  // reason.
  auto port = startRelay("127.0.0.1:" + std::to_string(echo), std::chrono::milliseconds(300));
  auto conn = io.run(net::dialTCP({asio::ip::make_address("127.0.0.1"), port}, std::chrono::seconds(5)));
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(log->waitFor([&](auto& ev) { return ev.size() >= probeEvents + 2; }));
  auto ev = connEvents();
  // " timeout" is eight characters, so this checks the suffix produced by describe.
  EXPECT_EQ(ev[1].substr(ev[1].size() - 8), " timeout") << ev[1];
  (*conn)->close();
}

TEST(TCPRelayConstruction, UnresolvableListenAddressIsReturned) {
  IORunner io;
  // The port part cannot be parsed, so construction itself reports the error before any serving
  // starts.
  auto r = io.run(relay::NewTCPRelay({{std::make_shared<LoopbackTunnel>(), "127.0.0.1:notaport", {}, quiet()}, "x:1"}));
  EXPECT_FALSE(r.ok());
}

TEST(TCPRelayConstruction, ListenFailureEndsServe) {
  IORunner io;
  // The echo server already holds this port, so construction succeeds and the bind failure
  // surfaces only from listenAndServe.
  auto echo = startTCPEcho(io);  // occupies a port
  auto r = io.run(relay::NewTCPRelay(
      {{std::make_shared<LoopbackTunnel>(), "127.0.0.1:" + std::to_string(echo), {}, quiet()}, "x:1"}));
  ASSERT_TRUE(r.ok());
  auto err = io.run((*r)->listenAndServe());
  EXPECT_TRUE(err.failed());
}

}  // namespace
