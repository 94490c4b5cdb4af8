/*
 * End-to-end tests of the HTTP proxy fixture. They drive the proxy either with curl or with raw
 * requests through RawConn, against loopback origins. The tests cover body integrity,
 * authentication, CONNECT, keep-alive and the idle pool, hop-by-hop and framing fields, malformed
 * input, access-control decisions, failed tunnel dials, stop(), and how responses framed by
 * Transfer-Encoding or by the close reach the application. Most tests check three things together:
 * what the application received, the event-log lines from the proxy's callbacks, and the origins'
 * accepted and closed counters or the tunnel's dial record. The proxy runs on the runner's
 * threads, so the helpers poll within bounded waits.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "http_fixture.h"

namespace http_test {
namespace {

using testing_support::closeWaitingTo;
using testing_support::randomBytes;
using Events = std::vector<std::string>;

// Substring test; used with field names and lines taken from echoed headers.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The file and the returned string hold the same random bytes; the file feeds curl's uploads.
std::string writeContent(const std::string& path, std::size_t n) {
  auto bytes = randomBytes(n);
  std::string s(bytes.begin(), bytes.end());
  std::ofstream(path, std::ios::binary) << s;
  return s;
}

// Polls until the pool holds want connections, within a generous limit.
bool reachesSize(const http::IdlePool& pool, std::size_t want) {
  // Polls every 10 ms for up to 3000 rounds, about 30 seconds.
  for (int i = 0; i < 3000 && pool.size() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pool.size() == want;
}

TEST_F(HTTPProxyTest, CurlCarriesBodiesBothWaysIntact) {
  // 5,000,017 bytes, which is large enough that every transfer takes many reads and writes on each
  // hop.
  const std::string content = writeContent(file("content.bin"), 5 * 1000 * 1000 + 17);
  const std::string want = sha256File(file("content.bin"));
  auto origin = startOrigin(io, content);
  start();
  const std::string base = "http://127.0.0.1:" + std::to_string(origin->port);
  struct Case {
    std::string name;
    std::string args;  // curl's, after the proxy
    bool download;     // the answer is the content; else its SHA-256
  } cases[] = {
      {"GET with a length", base + "/file", true},
      {"GET chunked", base + "/file?chunked", true},
      {"GET ended by close", base + "/file?close", true},
      {"POST with a length", "--data-binary @" + file("content.bin") + " " + base + "/sha256", false},
      {"POST chunked",
       "-H \"Transfer-Encoding: chunked\" --data-binary @" + file("content.bin") + " " + base + "/sha256", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes to out.bin. For the two /sha256 cases the file holds only the hex digest
    // the origin computed.
    auto r = curl(proxyOption() + " -o " + file("out.bin") + " " + c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    if (c.download) {
      EXPECT_EQ(sha256File(file("out.bin")), want);
    } else {
      std::ifstream in(file("out.bin"));
      std::string got;
      in >> got;
      EXPECT_EQ(got, want);
    }
  }
  // With no rules set the proxy dialled the origin through the tunnel, and the first dial names
  // its address.
  EXPECT_EQ(tunnel->tcpDialed().front(), "127.0.0.1:" + std::to_string(origin->port));
  // Every event is a "req" line; no transfer logged an error.
  for (const auto& e : log->events()) EXPECT_TRUE(e.rfind("req ", 0) == 0) << e;
}

TEST_F(HTTPProxyTest, ProxyAuthentication) {
  auto origin = startOrigin(io, "x");
  auto tlsOrigin = startOrigin(io, "x", serverTLS(file("cert.pem"), file("key.pem")));
  start({.auth = true});
  struct Case {
    std::string name;
    std::string credentials;  // curl's --proxy-user, if any
    bool accepted;
  } cases[] = {
      {"right", "alice:Secret", true},
      {"wrong password", "alice:secret", false},
      {"unknown user", "bob:Secret", false},
      {"missing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    const std::string user = c.credentials.empty() ? "" : " --proxy-user " + c.credentials;
    // -w prints only the status code, because the body goes to /dev/null.
    auto plain = curl(proxyOption() + user +
                      " -w \"%{http_code}\" -o /dev/null http://127.0.0.1:" + std::to_string(origin->port) + "/");
    EXPECT_EQ(plain.out, c.accepted ? "200" : "407");
    auto tunnelled = curl(
        proxyOption() + user + " -p --cacert " + file("cert.pem") +
        " -w \"%{http_connect} %{http_code}\" -o /dev/null https://localhost:" + std::to_string(tlsOrigin->port) + "/");
    // When refused, the CONNECT gets 407 and curl never reaches the origin, so its code is 000.
    EXPECT_EQ(tunnelled.out, c.accepted ? "200 200" : "407 000");
    if (c.accepted) {
      // An accepted case logs two requests, one per curl run; a refused one logs none, because
      // authentication fails before any decision or dial.
      EXPECT_TRUE(log->waitForCount(2));
    } else {
      EXPECT_TRUE(log->events().empty());
    }
  }

  // The challenge names the realm; the proxy's own pages need no password.
  auto app = raw();
  // Credentials that are not valid Basic encoding are still answered with 407, and the challenge
  // names the proxy's realm.
  app.send("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\nProxy-Authorization: Basic !!!!\r\n\r\n");
  auto refused = app.read();
  EXPECT_EQ(refused.result_int(), 407u);
  EXPECT_EQ(refused[boost::beast::http::field::proxy_authenticate], "Basic realm=\"velmoric client\"");
  // An origin-form target addresses the proxy itself; the 404 needs no credentials and logs
  // nothing.
  app.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto own = app.read();
  EXPECT_EQ(own.result_int(), 404u);
  EXPECT_EQ(own.body(), "404 page not found\n");
  EXPECT_TRUE(log->events().empty());
  // Only the accepted case dialled: one plain request and one CONNECT.
  EXPECT_EQ(tunnel->tcpDials.load(), 2);
}

TEST_F(HTTPProxyTest, ConnectReachesALocalHTTPSServerOverPlainAndTLSProxies) {
  auto tlsOrigin = startOrigin(io, "x", serverTLS(file("cert.pem"), file("key.pem")));
  auto origin = startOrigin(io, "x");
  for (bool overTLS : {false, true}) {
    SCOPED_TRACE(overTLS ? "HTTPS proxy" : "HTTP proxy");
    log->clear();
    // Each pass starts a new proxy on a new port with the same tunnel and log.
    start({.tls = overTLS});
    const std::string dst = "localhost:" + std::to_string(tlsOrigin->port);
    auto tunnelled = curl(proxyOption() + " -p --cacert " + file("cert.pem") + " https://" + dst + "/hello");
    EXPECT_EQ(tunnelled.status, 0) << tunnelled.out;
    EXPECT_EQ(tunnelled.out, helloBody);
    auto forwarded = curl(proxyOption() + " http://127.0.0.1:" + std::to_string(origin->port) + "/hello");
    EXPECT_EQ(forwarded.status, 0) << forwarded.out;
    EXPECT_EQ(forwarded.out, helloBody);
    ASSERT_TRUE(log->waitForCount(2));
    // The CONNECT comes first and is logged with action 1, the default through the tunnel, as in
    // the access-control test's "proxied by default" case.
    EXPECT_EQ(log->events().front(), "req " + dst + " 1");
  }
}

TEST_F(HTTPProxyTest, KeepAliveCarriesTwoRequestsAndReusesTheDestination) {
  auto origin = startOrigin(io, "x");
  start();
  const std::string url = "http://127.0.0.1:" + std::to_string(origin->port) + "/hello";
  // num_connects counts the connections curl opened for each transfer.
  auto r = curl(proxyOption() + " -w \"[%{num_connects}]\" " + url + " " + url);
  EXPECT_EQ(r.status, 0);
  // The first transfer opened one connection and the second opened none, so both went over one
  // connection to the proxy.
  EXPECT_EQ(r.out, std::string(helloBody) + "[1]" + helloBody + "[0]");
  // One decision for both requests: the second reused the parked destination connection without
  // dialling again.
  EXPECT_EQ(log->events(), Events{"req 127.0.0.1:" + std::to_string(origin->port) + " 1"});
  EXPECT_EQ(origin->accepted.load(), 1);
}

TEST_F(HTTPProxyTest, IdleDestinationConnectionsCloseAfterTheTimeout) {
  auto origin = startOrigin(io, "x");
  // The idle timeout is 300 ms, so the parked origin connection should close within the 20-second
  // wait.
  start({.idleTimeout = std::chrono::milliseconds(300)});
  auto r = curl(proxyOption() + " http://127.0.0.1:" + std::to_string(origin->port) + "/hello");
  EXPECT_EQ(r.out, helloBody);
  // The proxy, not the application or the origin, ends the parked connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (origin->closed.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(origin->closed.load(), 1);
  // The pool no longer holds the closed connection.
  EXPECT_EQ(handler->idlePool().size(), 0u);
}

TEST_F(HTTPProxyTest, ParkedConnectionClosedByTheDestinationIsReplaced) {
  auto origin = startOrigin(io, "x");
  start();
  const std::string url = "http://127.0.0.1:" + std::to_string(origin->port) + "/drop";
  // /drop closes after each answer, so each of the three runs finds its parked connection closed
  // and must dial a new one; a reply of 200 each time shows the dead connection was not used.
  for (int i = 0; i < 3; ++i) {
    auto r = curl(proxyOption() + " " + url);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dropped after this\n");
  }
  EXPECT_EQ(origin->accepted.load(), 3);
}

TEST_F(HTTPProxyTest, HopByHopFieldsStayOnTheirConnection) {
  auto origin = startOrigin(io, "x");
  start();
  const std::string host = "127.0.0.1:" + std::to_string(origin->port);
  auto app = raw();
  // The request carries every kind of hop-by-hop field, including X-Private through Connection,
  // and a Host that differs from the URL's authority.
  app.send("GET http://" + host + "/headers?q=1 HTTP/1.1\r\nHost: elsewhere.test\r\n" +
           "Connection: keep-alive, X-Private\r\nX-Private: secret\r\nProxy-Connection: keep-alive\r\n"
           "Keep-Alive: timeout=9\r\nTE: trailers\r\nUpgrade: websocket\r\nProxy-Authorization: Basic eDp5\r\n"
           "X-End: kept\r\n\r\n");
  auto res = app.read();
  ASSERT_EQ(res.result_int(), 200u);
  const std::string& seen = res.body();
  EXPECT_TRUE(has(seen, "GET /headers?q=1\n")) << seen;
  // The proxy rewrote Host to match the URL's authority.
  EXPECT_TRUE(has(seen, "Host: " + host + "\n")) << seen;
  EXPECT_TRUE(has(seen, "X-End: kept\n")) << seen;
  // "Proxy-" covers both Proxy-Connection and Proxy-Authorization; the colon in "TE:" restricts
  // that check to the field name.
  for (const char* gone : {"X-Private", "Connection", "Keep-Alive", "TE:", "Upgrade", "Proxy-"}) {
    EXPECT_FALSE(has(seen, gone)) << gone << "\n" << seen;
  }
  EXPECT_EQ(res["X-Origin"], "kept");
  // The origin's hop-by-hop fields, X-Hop through Connection among them, were removed from the
  // response too.
  for (const char* gone : {"X-Hop", "Keep-Alive", "Proxy-Authenticate"}) EXPECT_EQ(res.count(gone), 0u) << gone;
  // The application's connection is still good for more.
  app.send("GET http://" + host + "/hello HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_EQ(app.read().body(), helloBody);
}

// A framing field that Connection names still frames its message. Were it
// dropped, a request's body would reach the origin as a request of its own,
// whose answer goes to the next application that takes the parked
// connection, and a response's body would run into the next response.
TEST_F(HTTPProxyTest, FramingFieldsNamedInConnectionStillFrameTheMessage) {
  struct Case {
    const char* name;
    const char* rules;  // none: through the tunnel
  } cases[] = {{"direct", "direct all\n"}, {"through the tunnel", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "direct all" makes the proxy dial the origins itself; without rules the dials go through the
    // tunnel.
    start({.engine = c.rules ? ruleEngine(c.rules, file("rules.acl")) : nullptr});
    // Each origin serves every request on the one connection the proxy keeps.
    auto requests = startOrigin(io, "x");
    auto responses = startOrigin(io, "x");
    auto request = [](const std::shared_ptr<Origin>& o, const std::string& path) {
      const std::string host = "127.0.0.1:" + std::to_string(o->port);
      return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    };

    const std::string host = "127.0.0.1:" + std::to_string(requests->port);
    // The request body is itself a whole request head: if Content-Length stopped framing it, the
    // origin would see a second request for /slow.
    const std::string body = "GET /slow HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    auto first = raw();
    first.send("POST http://" + host + "/headers HTTP/1.1\r\nHost: " + host +
               "\r\nConnection: content-length\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string seen = first.read().body();
    EXPECT_TRUE(has(seen, "POST /headers\n")) << seen;
    EXPECT_TRUE(has(seen, "Content-Length: " + std::to_string(body.size()) + "\n")) << seen;
    // Waits until the origin connection is parked, so the next application reuses it.
    ASSERT_TRUE(reachesSize(handler->idlePool(), 1));
    auto second = raw();
    second.send(request(requests, "/hello"));
    // The second application gets its own answer, not the two-second-late /slow answer that would
    // follow a leaked body.
    EXPECT_EQ(second.read().body(), helloBody);
    // One connection served both requests, so the second request reached the reused connection.
    EXPECT_EQ(requests->accepted.load(), 1);

    auto app = raw();
    app.send(request(responses, "/hop-length"));
    auto framed = app.read();
    EXPECT_EQ(framed.body(), "hello");
    // The proxy forwards the length itself even though the origin's Connection field named it.
    EXPECT_EQ(std::string(framed[boost::beast::http::field::content_length]), "5");
    app.send(request(responses, "/hello"));
    EXPECT_EQ(app.read().body(), helloBody);
    // The reused connection answered the next request in step, so the response body did not run
    // into it.
    EXPECT_EQ(responses->accepted.load(), 1);
  }
}

TEST_F(HTTPProxyTest, BadInputIsAnsweredAndEndsOnlyItsConnection) {
  auto origin = startOrigin(io, "x");
  start();
  const std::string host = "127.0.0.1:" + std::to_string(origin->port);
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    Events events;
    // Most bad input ends the connection; the CONNECT-without-a-port case keeps it open.
    bool closes = true;
  };
  const std::vector<Case> cases{
      {"oversized header block",
       "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host +
           "\r\nX-Big: " + std::string(http::maxRequestHeaderBytes, 'x') + "\r\n\r\n",
       431,
       {}},
      {"malformed request line", "GET\r\n\r\n", 400, {}},
      {"absolute form without a host", "GET http:///path HTTP/1.1\r\nHost: x\r\n\r\n", 400, {}},
      // The URL parser takes what follows the port as the path even when no
      // slash comes first: another URL, an asterisk, a bare word.
      {"a second URL glued to the port",
       "GET http://127.0.0.2:" + std::to_string(origin->port) + "http://" + host + "/admin HTTP/1.1\r\nHost: x\r\n\r\n",
       400,
       {}},
      {"an asterisk glued to the port", "GET http://" + host + "* HTTP/1.1\r\nHost: x\r\n\r\n", 400, {}},
      {"a word glued to the port", "GET http://" + host + "x HTTP/1.1\r\nHost: x\r\n\r\n", 400, {}},
      {"a word glued to an IPv6 literal's port", "GET http://[::1]:80x HTTP/1.1\r\nHost: x\r\n\r\n", 400, {}},
      {"CONNECT without a port",
       "CONNECT example.test HTTP/1.1\r\nHost: example.test\r\n\r\n",
       400,
       {"err example.test address example.test: missing port in address"},
       false},
      {"Content-Length then Transfer-Encoding",
       "POST http://" + host + "/sha256 HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400,
       {}},
      {"Transfer-Encoding then Content-Length",
       "POST http://" + host + "/sha256 HTTP/1.1\r\nHost: " + host +
           "\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n",
       400,
       {}},
      {"a coding other than chunked with a length",
       "POST http://" + host + "/sha256 HTTP/1.1\r\nHost: " + host +
           "\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd",
       400,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    auto app = raw();
    app.send(c.request);
    EXPECT_EQ(app.read().result_int(), c.status);
    if (c.closes) {
      EXPECT_TRUE(app.closedByServer());
    }
    EXPECT_EQ(log->events(), c.events);
  }
  // No case reached a dial, whatever it was answered.
  EXPECT_EQ(tunnel->tcpDials.load(), 0);
  // After all the bad input the proxy still serves an ordinary request.
  auto r = curl(proxyOption() + " http://" + host + "/hello");
  EXPECT_EQ(r.out, helloBody);
}

TEST_F(HTTPProxyTest, AccessControlDecidesEveryDial) {
  // A loopback address of its own for the hijacked HTTPS server: port 443
  // is taken on no other address this way.
  std::mt19937 rng(std::random_device{}());
  const std::string hijackIP = "127." + std::to_string(1 + rng() % 250) + "." + std::to_string(rng() % 250) + "." +
                               std::to_string(1 + rng() % 250);
  auto hijackTarget = startOrigin(io, "x", serverTLS(file("cert.pem"), file("key.pem")), hijackIP, 443);
  // Binding port 443 can fail without the needed privilege, in which case the test is skipped.
  if (!hijackTarget) GTEST_SKIP() << "cannot listen on " << hijackIP << ":443";
  auto origin = startOrigin(io, "x");
  const std::string web = std::to_string(origin->port);
  start({.engine = ruleEngine("block domain blocked.test\n"
                              "direct domain unresolvable.test\n"
                              "direct domain direct.test\n"
                              "hijack domain hijacked.test " +
                                  hijackIP + "\n",
                              file("rules.acl"))});
  // curl checks the hijacked server's certificate, which names hijacked.test.
  const std::string cacert = " --cacert " + file("cert.pem");
  struct Case {
    std::string name;
    std::string args;  // curl's, after the proxy
    std::string out;   // curl's answer; empty when refused
    Events events;
  };
  const std::vector<Case> cases{
      {"direct", "http://direct.test:" + web + "/hello", helloBody, {"req direct.test:" + web + " 0"}},
      {"blocked CONNECT",
       "-p" + cacert + " https://blocked.test:443/",
       "",
       {"req blocked.test:443 2", "err blocked.test:443 blocked by ACL"}},
      {"blocked plain request",
       "http://blocked.test:" + web + "/",
       "502 Bad Gateway: blocked by ACL\n",
       {"req blocked.test:" + web + " 2", "err blocked.test:" + web + " blocked by ACL"}},
      {"direct name that does not resolve",
       "http://unresolvable.test:" + web + "/",
       "502 Bad Gateway: no such host\n",
       {"req unresolvable.test:" + web + " 0", "err unresolvable.test:" + web + " no such host"}},
      {"hijacked CONNECT to 443",
       "-p" + cacert + " https://hijacked.test/hello",
       helloBody,
       {"req hijacked.test:443 3 " + hijackIP}},
      {"proxied by default", "http://localhost:" + web + "/hello", helloBody, {"req localhost:" + web + " 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    auto r = curl(proxyOption() + " " + c.args);
    // Refused cases have no expected output; for them the check below only requires curl to fail.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.status == 0, !c.out.empty()) << r.out;
    // Waits for as many events as the case expects before comparing them.
    ASSERT_TRUE(log->waitForCount(c.events.size()));
    EXPECT_EQ(log->events(), c.events);
  }
  // Of all the cases, only the default case went through the tunnel; the direct, blocked and
  // hijacked ones did not.
  EXPECT_EQ(tunnel->tcpDialed(), Events{"localhost:" + web});
}

TEST_F(HTTPProxyTest, FailedTunnelDialIsAnsweredBadGateway) {
  start();
  // From here on, every tunnel dial fails with this error.
  tunnel->failDials = base::Error::New("connection rejected: no route");
  struct Case {
    std::string request, dst;
  } cases[] = {
      {"GET http://[::1]:8080/x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "[::1]:8080"},
      {"GET http://Mixed.Case.INVALID/x HTTP/1.1\r\nHost: Mixed.Case.INVALID\r\n\r\n", "Mixed.Case.INVALID:80"},
      {"CONNECT far.test:443 HTTP/1.1\r\nHost: far.test:443\r\n\r\n", "far.test:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    log->clear();
    auto app = raw();
    app.send(c.request);
    auto res = app.read();
    EXPECT_EQ(res.result_int(), 502u);
    EXPECT_EQ(res.body(), "502 Bad Gateway: connection rejected: no route\n");
    // The decision is logged first, then the dial error with the same text the application
    // received.
    EXPECT_EQ(log->events(), (Events{"req " + c.dst + " 1", "err " + c.dst + " connection rejected: no route"}));
    // The tunnel saw the same destination that was logged.
    EXPECT_EQ(tunnel->tcpDialed().back(), c.dst);
  }
}

// stop() on a thread of its own, as the orderly end calls it; false when it
// has not returned in time (the thread is then left behind, the test having
// failed).
bool stopsWithin(const std::shared_ptr<http::ProxyHandler>& h, std::chrono::seconds limit) {
  // The promise is shared so the detached thread can still fulfil it after this function has
  // returned on a time-out.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([h, done] {
    h->stop();
    done->set_value();
  }).detach();
  // Waits on the future only, so a stop() that hangs fails the test instead of blocking it.
  return fut.wait_for(limit) == std::future_status::ready;
}

// Polls until the count reaches want, within a generous limit.
bool reaches(const std::atomic<int>& count, int want) {
  // Polls every 10 ms for up to 30 seconds, with one last check after the deadline.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;) {
    if (count.load() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count.load() == want;
}

// Whatever an application connection is doing, stop() ends it: the
// application sees its connection closed and the destination's, tunnelled or
// parked, is closed too.
TEST_F(HTTPProxyTest, StopClosesEveryConnectionWhateverItIsDoing) {
  struct Case {
    const char* name;
    // A plain function pointer, filled from captureless lambdas, builds the request for the
    // origin's address.
    std::string (*request)(const std::string& dst);
    bool connect;          // the answer is CONNECT's 200, with no body
    int destinationsOpen;  // the origin's connections open when the stop comes
  } cases[] = {
      {"CONNECT tunnel carrying nothing",
       [](const std::string& dst) { return "CONNECT " + dst + " HTTP/1.1\r\nHost: " + dst + "\r\n\r\n"; }, true, 1},
      {"keep-alive connection between requests, destination parked",
       [](const std::string& dst) { return "GET http://" + dst + "/hello HTTP/1.1\r\nHost: " + dst + "\r\n\r\n"; },
       false, 1},
      {"request head half sent",
       [](const std::string& dst) { return "GET http://" + dst + "/hello HTTP/1.1\r\nHost: "; }, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto origin = startOrigin(io, "x");
    start();
    auto app = raw();
    app.send(c.request("127.0.0.1:" + std::to_string(origin->port)));
    // Only the cases that reach a destination get an answer; the half-sent head gets none.
    if (c.destinationsOpen > 0) {
      auto res = c.connect ? app.readHead() : app.read();
      ASSERT_EQ(res.result_int(), 200u);
    }
    // The half-sent head must not have dialled, so accepted stays 0 for it.
    ASSERT_TRUE(reaches(origin->accepted, c.destinationsOpen));
    EXPECT_EQ(origin->closed.load(), 0);

    // stop() runs on its own thread, as in an orderly shutdown, bounded to 30 seconds.
    ASSERT_TRUE(stopsWithin(handler, std::chrono::seconds(30)));
    EXPECT_TRUE(app.closedByServer());
    // Every destination connection that was open is closed: the CONNECT tunnel or the parked
    // connection.
    EXPECT_TRUE(reaches(origin->closed, c.destinationsOpen));
    EXPECT_EQ(handler->idlePool().size(), 0u);
  }
}

// Destinations that close their kept-alive connections a second after
// answering: without an idle time-out the proxy still lets go of each as
// soon as it is closed, whichever way it was dialled.
TEST_F(HTTPProxyTest, ParkedConnectionsGoWhenTheirDestinationClosesThem) {
  struct Case {
    const char* name;
    const char* rules;  // none: through the tunnel
  } cases[] = {{"direct", "direct all\n"}, {"through the tunnel", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Origin>> origins;
    std::vector<std::uint16_t> ports;
    // Twenty origins, each answering /brief and closing one second later.
    for (int i = 0; i < 20; ++i) {
      origins.push_back(startOrigin(io, "x"));
      ports.push_back(origins.back()->port);
    }
    start({.engine = c.rules ? ruleEngine(c.rules, file("rules.acl")) : nullptr});
    auto app = raw();
    // All twenty requests go over one application connection, one destination after another.
    for (auto p : ports) {
      const std::string host = "127.0.0.1:" + std::to_string(p);
      app.send("GET http://" + host + "/brief HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
      EXPECT_EQ(app.read().body(), helloBody);
    }
    // Each origin closed its side of the connection.
    for (const auto& o : origins) EXPECT_TRUE(reaches(o->closed, 1));
    // Polls up to 300 times at 100 ms, about 30 seconds, until the pool is empty and
    // closeWaitingTo reports none for these ports.
    for (int i = 0; i < 300 && (handler->idlePool().size() > 0 || closeWaitingTo(ports) > 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(handler->idlePool().size(), 0u);
    EXPECT_EQ(closeWaitingTo(ports), 0u);
  }
}

// However many destinations there are, the pool keeps a bounded number of
// connections, and the ones parked longest ago make room.
TEST_F(HTTPProxyTest, ThePoolAsAWholeIsBounded) {
  // Six more origins than the pool holds, so the first six parked connections must be evicted.
  constexpr std::size_t beyond = 6;
  std::vector<std::shared_ptr<Origin>> origins;
  for (std::size_t i = 0; i < http::IdlePool::maxParked + beyond; ++i) origins.push_back(startOrigin(io, "x"));
  start();
  auto app = raw();
  for (const auto& o : origins) {
    const std::string host = "127.0.0.1:" + std::to_string(o->port);
    app.send("GET http://" + host + "/hello HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(app.read().body(), helloBody);
  }
  // The pool is full at its bound, not at the number of destinations.
  EXPECT_EQ(handler->idlePool().size(), http::IdlePool::maxParked);
  for (std::size_t i = 0; i < origins.size(); ++i) {
    // The six parked first are closed by the proxy; the rest stay open in the pool.
    if (i < beyond) {
      EXPECT_TRUE(reaches(origins[i]->closed, 1)) << i;
    } else {
      EXPECT_EQ(origins[i]->closed.load(), 0) << i;
    }
  }
}

// The version's last digit is written, so 11 gives "HTTP/1.1" and 10 gives "HTTP/1.0".
std::string plainRequest(std::uint16_t originPort, const std::string& path, int version = 11) {
  const std::string host = "127.0.0.1:" + std::to_string(originPort);
  return "GET http://" + host + path + " HTTP/1." + std::to_string(version % 10) + "\r\nHost: " + host + "\r\n\r\n";
}

// Transfer-Encoding frames a response whatever its Content-Length says:
// chunked when that is its last coding, else the close. The application
// sees the other codings; a destination connection whose response came with
// both fields, or ran to its close, is not kept.
TEST_F(HTTPProxyTest, TransferCodingsFrameTheResponse) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    const char* codings11;  // the Transfer-Encoding an HTTP/1.1 application sees; empty: none
    const char* codings10;  // and an HTTP/1.0 one
    bool kept;
  } cases[] = {
      {"a coding other than chunked, with a length",
       {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabcdef"},
       "gzip, chunked",
       "gzip",
       false},
      {"a coding, then chunked",
       {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
        .close = false},
       "gzip, chunked",
       "gzip",
       true},
      {"chunked, with a length",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
        .close = false},
       "chunked",
       "",
       false},
      {"codings over two fields, a length between them",
       {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "6\r\nabcdef\r\n0\r\n\r\n",
        .close = false},
       "gzip, chunked",
       "gzip",
       false},
      {"codings folded over two lines",
       {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n",
        .close = false},
       "gzip, chunked",
       "gzip",
       true},
      {"chunked, then a coding",
       {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabcdef"},
       "chunked, gzip",
       "chunked, gzip",
       false},
  };
  // One proxy for every case, so the pool grows across cases.
  start();
  // The number of connections the pool should hold so far; it grows by one for each kept case.
  std::size_t parked = 0;
  for (const auto& c : cases) {
    for (int version : {11, 10}) {
      SCOPED_TRACE(std::string(c.name) + (version == 11 ? ", HTTP/1.1" : ", HTTP/1.0"));
      // A new scripted origin for each case and version, answering only "/".
      auto origin = startScriptedOrigin(io, {{"/", c.answer}});
      auto app = raw();
      app.send(plainRequest(origin->port, "/", version));
      auto res = app.read();
      EXPECT_EQ(res.result_int(), 200u);
      // Every case's body is "abcdef". In the first case, for instance, Content-Length 2 is
      // ignored and the body runs to the origin's close.
      EXPECT_EQ(res.body(), "abcdef");
      // An HTTP/1.1 application gets chunked as the last coding. An HTTP/1.0 application cannot
      // take chunked, so it keeps only the other codings and its body ends with the close.
      EXPECT_EQ(std::string(res[boost::beast::http::field::transfer_encoding]),
                version == 11 ? c.codings11 : c.codings10);
      // No Content-Length reaches the application in any case.
      EXPECT_EQ(res.count(boost::beast::http::field::content_length), 0u);
      if (c.kept) {
        EXPECT_TRUE(reachesSize(handler->idlePool(), ++parked));
      } else {
        // A connection that is not kept must be closed, which the origin counts.
        EXPECT_TRUE(reaches(origin->closed, 1));
      }
    }
  }
  EXPECT_EQ(handler->idlePool().size(), parked);
}

TEST_F(HTTPProxyTest, AResponseThatCannotBeFramedIsAnsweredBadGateway) {
  struct Case {
    const char* name;
    const char* answer;
  } cases[] = {
      {"Transfer-Encoding in an HTTP/1.0 response",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"Transfer-Encoding that is not a list of codings",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: \"chunked\"\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // close is false, so if the connection closes, it is the proxy that closed it.
    auto origin = startScriptedOrigin(io, {{"/", {.bytes = c.answer, .close = false}}});
    auto app = raw();
    app.send(plainRequest(origin->port, "/"));
    auto res = app.read();
    EXPECT_EQ(res.result_int(), 502u);
    EXPECT_EQ(res.body(), "502 Bad Gateway: bad Transfer-Encoding\n");
    // The destination connection is closed, not parked.
    EXPECT_TRUE(reaches(origin->closed, 1));
  }
  EXPECT_EQ(handler->idlePool().size(), 0u);
}

// A response that runs until its destination closes, although it carries a
// length: were the destination connection kept after that many bytes, the
// rest of the response would be the answer of the next application to use
// it.
TEST_F(HTTPProxyTest, TheRestOfAResponseFramedByTheCloseReachesOnlyItsApplication) {
  // The held-back bytes look like a whole response of their own.
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nnot his";
  // Transfer-Encoding gzip with a length means the response ends only with the close. The 10 bytes
  // "first-part" come first, and the rest waits until the origin reads another request.
  auto origin = startScriptedOrigin(
      io, {{"/coded",
            {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 10\r\n\r\nfirst-part",
             .heldBack = smuggled}},
           {"/own", {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nmine", .close = false}}});
  start();
  auto first = raw();
  first.send(plainRequest(origin->port, "/coded"));
  // The proxy has forwarded the first part, so the response is under way.
  ASSERT_TRUE(first.receives("first-part"));
  auto second = raw();
  // The second request goes to the origin and releases the held-back part on the first connection;
  // the first connection is still busy, so the second request needs a new one.
  second.send(plainRequest(origin->port, "/own"));
  EXPECT_EQ(second.read().body(), "mine");
  auto res = first.read();
  // The held-back bytes belong to the first response's body, and only the first application
  // receives them.
  EXPECT_EQ(res.body(), "first-part" + smuggled);
  // The proxy frames the response for the application itself, chunked after the origin's gzip.
  EXPECT_EQ(std::string(res[boost::beast::http::field::transfer_encoding]), "gzip, chunked");
  // Two origin connections: the first, framed by the close, was never reused.
  EXPECT_EQ(origin->accepted.load(), 2);
}

// Sends request over TLS to the proxy and reads until the connection ends;
// returns how it ended.
base::Task<boost::system::error_code> tlsExchangeEnd(std::uint16_t port, std::string request) {
  namespace asio = boost::asio;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The certificate is not checked, since only the way the connection ends matters here.
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> s(co_await asio::this_coro::executor, ctx);
  auto [cec] = co_await s.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, tuple);
  if (cec) co_return cec;
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, tuple);
  if (hec) co_return hec;
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), tuple);
  if (wec) co_return wec;
  std::array<char, 4096> buf;
  // Reads and discards data until an error; 10000 reads without one give an empty code.
  for (int i = 0; i < 10000; ++i) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

// An application can tell a body cut short only by how its connection ends:
// a close would end a body framed by the close as if it were whole.
TEST_F(HTTPProxyTest, AResponseCutShortResetsTheApplicationConnection) {
  // The chunk announces 5 bytes, but only 3 come before the origin closes.
  auto origin =
      startScriptedOrigin(io, {{"/", {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc"}}});
  const std::string host = "127.0.0.1:" + std::to_string(origin->port);
  struct Case {
    std::string name;
    bool tls;
    std::string request;
  } cases[] = {
      {"HTTP/1.0", false, plainRequest(origin->port, "/", 10)},
      {"HTTP/1.1", false, plainRequest(origin->port, "/", 11)},
      {"HTTP/1.0 to an HTTPS proxy", true, plainRequest(origin->port, "/", 10)},
      {"HTTP/1.1 to an HTTPS proxy", true, plainRequest(origin->port, "/", 11)},
      {"while the request's body is still coming", false,
       "POST http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 100\r\n\r\nonly part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({.tls = c.tls});
    if (c.tls) {
      // Over TLS the reset has to come through as connection_reset at the client.
      EXPECT_EQ(io.run(tlsExchangeEnd(port, c.request)), boost::asio::error::connection_reset);
    } else {
      auto app = raw();
      app.send(c.request);
      // On plain TCP, RawConn checks for the reset directly.
      EXPECT_TRUE(app.resetByServer());
    }
  }
}

}  // namespace
}  // namespace http_test
