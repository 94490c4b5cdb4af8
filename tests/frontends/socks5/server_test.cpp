/*
 * Runs a SOCKS5 server in front of a loopback tunnel and drives it with real curl and with
 * hand-built protocol bytes, covering method selection, credentials, commands, access-control
 * verdicts, half-close, reset and the handshake timeout. Each test checks what the client reads
 * back, whether the server closed the connection, the "tcp req"/"tcp end" events in the fixture's
 * log, and the tunnel's dial counters. Cases that loop call start() again for each case and clear
 * the log, so the events compared belong to that case only.
 */
#include <gtest/gtest.h>

#include "socks5_fixture.h"

namespace socks5_test {
namespace {

using namespace socks5;
using testing_support::runShell;

// Unwraps the parse result directly; only used for literals written to parse.
Address hostPort(const std::string& hp) { return *Address::fromHostPort(hp); }

TEST_F(SOCKS5Test, CurlFetchesAPageThroughTheTunnel) {
  // The page body is what curl must print unchanged for each case to pass.
  const std::string body = "hello through socks5\n";
  auto web = std::to_string(testing_support::startHTTPServer(io, body));
  struct Case {
    bool auth;
    std::string flag, host;
  } cases[] = {
      {false, "--socks5-hostname", "localhost"},
      {false, "--socks5", "127.0.0.1"},
      {true, "--socks5-hostname", "localhost"},
      {true, "--socks5", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + (c.auth ? " with credentials" : ""));
    // Clears the previous case's events so waitForCount(2) waits for this case's request and end.
    log->clear();
    start({.auth = c.auth});
    // --socks5-hostname sends the hostname to the proxy, while --socks5 resolves it first and
    // sends an address; the dst in the log shows which one reached the server.
    auto res = runShell("curl -sS --max-time 20 " + c.flag + " 127.0.0.1:" + std::to_string(port) +
                        (c.auth ? " --proxy-user alice:Secret" : "") + " http://" + c.host + ":" + web + "/");
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, body);
    const std::string dst = c.host + ":" + web;
    ASSERT_TRUE(log->waitForCount(2));
    // 1 is the action number logged when no engine is set; EOF is the normal end of the fetched
    // page.
    EXPECT_EQ(log->events(), (std::vector<std::string>{"tcp req " + dst + " 1", "tcp end " + dst + " EOF"}));
  }
}

TEST_F(SOCKS5Test, CurlWithAWrongPasswordIsRefused) {
  auto web = std::to_string(testing_support::startHTTPServer(io, "x"));
  start({.auth = true});
  // The password differs from the configured one only in case.
  auto res = runShell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(port) +
                      " --proxy-user alice:secret http://127.0.0.1:" + web + "/");
  EXPECT_NE(res.status, 0);
  EXPECT_EQ(res.out, "");
  // Refused during authentication, before any request, so no event is logged and nothing is
  // dialed.
  EXPECT_TRUE(log->events().empty());
  EXPECT_EQ(tunnel->tcpDials.load(), 0);
}

TEST_F(SOCKS5Test, MethodSelectionAcceptsOnlyTheServersMethod) {
  struct Case {
    const char* what;
    bool auth;
    Bytes send;
    Bytes reply;
  } cases[] = {
      {"no-auth client at an auth server", true, encodeMethods(Bytes{methodNoAuth}), {5, 0xFF}},
      {"auth-only client at an open server", false, encodeMethods(Bytes{methodUserPass}), {5, 0xFF}},
      {"password differing in case",
       true,
       [] {
         // The client offers both methods and sends its credentials without waiting, so one read
         // sees the method choice (2) and then the failed sub-negotiation status {1, 1}.
         auto b = encodeMethods(Bytes{methodNoAuth, methodUserPass});
         auto up = encodeUserPass("alice", "secret");
         b.insert(b.end(), up.begin(), up.end());
         return b;
       }(),
       {5, 2, 1, 1}},
      {"unknown user",
       true,
       [] {
         auto b = encodeMethods(Bytes{methodUserPass});
         auto up = encodeUserPass("bob", "Secret");
         b.insert(b.end(), up.begin(), up.end());
         return b;
       }(),
       {5, 2, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start({.auth = c.auth});
    auto conn = connect();
    send(*conn, c.send);
    // The server must have answered exactly these bytes and then closed the connection.
    EXPECT_EQ(readN(*conn, c.reply.size()), c.reply);
    EXPECT_TRUE(closedByServer(*conn));
  }
  // No case reached the request stage, so none logged an event.
  EXPECT_TRUE(log->events().empty());
}

TEST_F(SOCKS5Test, RightCredentialsLeadToTheRequest) {
  auto echo = testing_support::startTCPEcho(io);
  start({.auth = true});
  auto conn = connect();
  auto hello = encodeMethods(Bytes{methodNoAuth, methodUserPass});
  send(*conn, hello);
  // 2 selects username/password even though no-auth was offered first.
  EXPECT_EQ(readN(*conn, 2), (Bytes{5, 2}));
  send(*conn, encodeUserPass("alice", "Secret"));
  // {1, 0} is sub-negotiation version 1 with status success.
  EXPECT_EQ(readN(*conn, 2), (Bytes{1, 0}));
  send(*conn, encodeRequest(cmdConnect, hostPort("127.0.0.1:" + std::to_string(echo))));
  // The success reply is 10 bytes: an IPv4 form with a zero address and port, as replyWith encodes
  // it.
  EXPECT_EQ(readN(*conn, 10), replyWith(repSuccess));
  send(*conn, Bytes{'p', 'i', 'n', 'g'});
  // The echo through the tunnel proves that the connection is relayed after the handshake.
  EXPECT_EQ(readN(*conn, 4), (Bytes{'p', 'i', 'n', 'g'}));
}

TEST_F(SOCKS5Test, UnsupportedCommandsAreAnsweredSeven) {
  struct Case {
    const char* what;
    std::uint8_t cmd;
    bool disableUDP;
  } cases[] = {
      {"BIND", cmdBind, false},
      {"unknown command", 0x09, false},
      {"UDP ASSOCIATE with UDP disabled", cmdUDPAssociate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start({.disableUDP = c.disableUDP});
    auto conn = connect();
    greet(*conn);
    send(*conn, encodeRequest(c.cmd, hostPort("127.0.0.1:80")));
    // Version 5, reply code 7 (command not supported), reserved 0, address type 1 and an all-zero
    // IPv4 address and port.
    EXPECT_EQ(readN(*conn, 10), (Bytes{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(closedByServer(*conn));
  }
  EXPECT_TRUE(log->events().empty());
  // An unsupported command dials neither a TCP nor a UDP session.
  EXPECT_EQ(tunnel->tcpDials.load() + tunnel->udpDials.load(), 0);
}

TEST_F(SOCKS5Test, WithoutAnEngineEveryDestinationGoesToTheTunnelAsText) {
  start();
  struct Case {
    Address dst;
    std::string text;
  } cases[] = {
      {Address{atypIPv6, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80}, "[::1]:80"},
      {hostPort("Mixed.Case.INVALID:443"), "Mixed.Case.INVALID:443"},
  };
  // Failing dials make each request end at the tunnel, so the text the tunnel received can be read
  // back without a real destination.
  tunnel->failDials = base::Error::New("connection rejected: no route");
  for (const auto& c : cases) {
    log->clear();
    auto conn = connect();
    // A refused dial is answered host unreachable.
    EXPECT_EQ(connectTo(*conn, c.dst), replyWith(repHostUnreachable));
    ASSERT_TRUE(log->waitForCount(2));
    EXPECT_EQ(log->events(), (std::vector<std::string>{"tcp req " + c.text + " 1",
                                                       "tcp end " + c.text + " connection rejected: no route"}));
    // The domain keeps its case, so the text is passed on without normalising it.
    EXPECT_EQ(tunnel->tcpDialed().back(), c.text);
  }
}

TEST_F(SOCKS5Test, AccessControlVerdicts) {
  auto echo = std::to_string(testing_support::startTCPEcho(io));
  auto engine = ruleEngine(verdictRules);
  start({.engine = engine});

  struct Case {
    std::string host;
    Bytes reply;
    std::vector<std::string> events;  // "<dst>" stands for host:port
    bool echoes;
  } cases[] = {
      {"blocked.test", replyWith(repHostUnreachable), {"tcp req <dst> 2", "tcp end <dst> blocked in ACL"}, false},
      {"unresolvable.test", replyWith(repHostUnreachable), {"tcp req <dst> 0", "tcp end <dst> no such host"}, false},
      {"direct.test", replyWith(repSuccess), {"tcp req <dst> 0", "tcp end <dst> EOF"}, true},
      {"hijacked.test", replyWith(repSuccess), {"tcp req <dst> 3 127.0.0.1", "tcp end <dst> EOF"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    log->clear();
    const std::string dst = c.host + ":" + echo;
    auto conn = connect();
    EXPECT_EQ(connectTo(*conn, hostPort(dst)), c.reply);
    if (c.echoes) {
      send(*conn, Bytes{'o', 'k'});
      EXPECT_EQ(readN(*conn, 2), (Bytes{'o', 'k'}));
      // Closing after the echo lets the session end with EOF.
      conn->close();
    } else {
      EXPECT_TRUE(closedByServer(*conn));
    }
    ASSERT_TRUE(log->waitForCount(2));
    std::vector<std::string> want;
    // Replaces the five-character "<dst>" marker, e.g. "tcp req <dst> 2" becomes "tcp req
    // blocked.test:<echo port> 2".
    for (auto e : c.events) want.push_back(e.replace(e.find("<dst>"), 5, dst));
    EXPECT_EQ(log->events(), want);
  }
  // None of the four verdicts sends the connection through the tunnel.
  EXPECT_EQ(tunnel->tcpDials.load(), 0);
}

TEST_F(SOCKS5Test, UnknownVerdictIsAnsweredOne) {
  auto engine = ruleEngine("");
  // 7 is not one of the engine's actions, so the server has no branch for it.
  engine->defaultAction = static_cast<acl::Action>(7);
  start({.engine = engine});
  auto conn = connect();
  // An unknown verdict is answered general server failure, and the event names the number.
  EXPECT_EQ(connectTo(*conn, hostPort("odd.test:80")), replyWith(repServerFailure));
  EXPECT_TRUE(closedByServer(*conn));
  ASSERT_TRUE(log->waitForCount(2));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"tcp req odd.test:80 7", "tcp end odd.test:80 unknown action 7"}));
}

TEST_F(SOCKS5Test, HalfClosedRequestStillGetsItsAnswer) {
  const std::string dst = "127.0.0.1:" + std::to_string(testing_support::startAnswerAfterEnd(io));
  start();
  auto conn = connect();
  ASSERT_EQ(connectTo(*conn, hostPort(dst)), replyWith(repSuccess));
  send(*conn, Bytes{'a', 's', 'k'});
  // Half-closes the client side: the server sees EOF and only then answers "got ask", which must
  // still come back.
  conn->closeWrite();
  const std::string want = "got ask";
  EXPECT_EQ(readN(*conn, 100), Bytes(want.begin(), want.end()));
  ASSERT_TRUE(log->waitForCount(2));
  EXPECT_EQ(log->events().back(), "tcp end " + dst + " EOF");
}

TEST_F(SOCKS5Test, ACutTransferReachesTheApplicationAsAReset) {
  const std::string dst = "127.0.0.1:" + std::to_string(testing_support::startCuttingServer(io, 100000));
  start();
  auto conn = connect();
  ASSERT_EQ(connectTo(*conn, hostPort(dst)), replyWith(repSuccess));
  // The cutting server writes 100000 bytes, all of which must arrive before the cut.
  EXPECT_EQ(readN(*conn, 100000).size(), 100000u);
  // The cutting server waits for one byte before it aborts, so the reset follows the full
  // transfer.
  send(*conn, Bytes{'k'});
  EXPECT_TRUE(testing_support::endsWithReset(io, *conn));
  ASSERT_TRUE(log->waitForCount(2));
  // The end is an error, not EOF, because the remote aborted.
  EXPECT_NE(log->events().back(), "tcp end " + dst + " EOF");
}

TEST_F(SOCKS5Test, SilentClientIsDroppedAfterTheTimeout) {
  // Sends nothing after connecting, so the 300 ms handshake timeout must close the connection.
  start({.timeout = std::chrono::milliseconds(300)});
  auto conn = connect();
  EXPECT_TRUE(closedByServer(*conn));
  // Dropped before any request, so no event is logged.
  EXPECT_TRUE(log->events().empty());
}

}  // namespace
}  // namespace socks5_test
