// The client executable's HTTP entry point in front of the server
// executable, both on loopback, with destinations in this process.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "file_text.h"
#include "io_runner.h"
#include "loopback_servers.h"
#include "origin.h"
#include "temp_dir.h"
#include "velmoric_process.h"

namespace {

namespace asio = boost::asio;
using namespace testing_support;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Answers every request with "brief\n" and keeps the connection alive, but
// closes it two seconds after the first answer, as servers with a short
// keep-alive time do. The runner has one thread: the timer's close and the
// session's reads never run at once.
base::Task<void> briefSession(std::shared_ptr<tcp::socket> s) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nbrief\n";
  asio::steady_timer closer(s->get_executor());
  std::string in;
  char buf[4096];
  for (int answered = 0; answered < 1000 && in.size() < 65536;) {
    const auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), useTuple);
      if (ec) break;
      in.append(buf, n);
      continue;
    }
    in.erase(0, end + 4);
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(answer), useTuple);
    if (wec) break;
    if (answered++ == 0) {
      closer.expires_after(2s);
      closer.async_wait([s](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (!ec) s->close(ignored);
      });
    }
  }
  boost::system::error_code ignored;
  s->close(ignored);
}

struct BriefOrigin {
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
};

base::Task<void> briefAccept(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<std::atomic<int>> accepted) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(useTuple);
    if (ec) co_return;
    // curl runs as a child of this process and must not keep it open.
    ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
    ++*accepted;
    asio::co_spawn(acc->get_executor(), briefSession(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
  }
}

BriefOrigin startBriefOrigin(IORunner& io) {
  BriefOrigin o;
  auto acc = std::make_shared<tcp::acceptor>(io.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC);
  o.port = acc->local_endpoint().port();
  asio::co_spawn(io.context(), briefAccept(acc, o.accepted), asio::detached);
  return o;
}

// The server's gauge of open request streams; -1 when it has no series yet.
long openStreams(std::uint16_t metricsPort) {
  auto r = runShell("curl -sS --max-time 10 http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics");
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("velmoric_active_conn{", 0) == 0) return std::stol(line.substr(line.rfind(' ') + 1));
  }
  return -1;
}

class HTTPProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(writeServerCertificate(dir), "");
    writeText(dir.file("server.json5"), "{ listen: ':" + std::to_string(serverPort) + "', cert: '" +
                                            dir.file("cert.pem") + "', key: '" + dir.file("key.pem") +
                                            "', auth: { mode: 'passwords', config: ['pw'] }, prometheus_listen: "
                                            "'127.0.0.1:" +
                                            std::to_string(metricsPort) + "' }");
    server = std::make_unique<VelmoricProcess>("server", dir.file("server.json5"), dir.file("server.log"),
                                               VelmoricOptions{.debugLog = true});
    ASSERT_TRUE(server->waitLog("Server up and running")) << server->log();
    client = startClient("client", proxyPort);
    ASSERT_TRUE(client->waitLog("HTTP server up and running")) << client->log();
    ASSERT_TRUE(waitTCPListening(proxyPort)) << client->log();
  }

  // A client executable with its HTTP entry point on proxy; extra is more
  // of its configuration ("acl: '...'").
  std::unique_ptr<VelmoricProcess> startClient(const std::string& name, std::uint16_t proxy,
                                               const std::string& extra = "") {
    writeText(dir.file(name + ".json5"), "{ server: '127.0.0.1:" + std::to_string(serverPort) +
                                             "', server_name: 'velmoric.test', ca: '" + dir.file("cert.pem") +
                                             "', auth_str: 'pw', up_mbps: 100, down_mbps: 100, "
                                             "http: { listen: ':" +
                                             std::to_string(proxy) + "' }" + (extra.empty() ? "" : ", " + extra) +
                                             " }");
    return std::make_unique<VelmoricProcess>("client", dir.file(name + ".json5"), dir.file(name + ".log"),
                                             VelmoricOptions{.debugLog = true});
  }

  TempDir dir;
  IORunner io{1};
  std::uint16_t serverPort = freePort();
  std::uint16_t metricsPort = freePort();
  std::uint16_t proxyPort = freePort();
  std::unique_ptr<VelmoricProcess> server, client;
};

// The destinations close their kept-alive connections two seconds after
// the first answer. Until then the proxy carries the next request to each
// on the tunnel stream it parked; afterwards the client, without an idle
// time-out, lets go of each parked stream as soon as its destination has
// closed, so the server closes its socket and ends the stream.
TEST_F(HTTPProxyE2E, ParkedConnectionsGoWhenTheirDestinationClosesThem) {
  std::vector<BriefOrigin> origins;
  std::vector<std::uint16_t> ports;
  std::string urls;
  for (int i = 0; i < 20; ++i) {
    origins.push_back(startBriefOrigin(io));
    ports.push_back(origins.back().port);
    const std::string url = " http://127.0.0.1:" + std::to_string(ports.back()) + "/";
    urls += url + url;
  }
  auto fetched = runShell("curl -sS --max-time 60 --proxy http://127.0.0.1:" + std::to_string(proxyPort) + urls, 90s);
  ASSERT_EQ(fetched.status, 0) << fetched.out << client->log();
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "brief\n";
  EXPECT_EQ(fetched.out, forty);
  for (const auto& o : origins) EXPECT_EQ(o.accepted->load(), 1) << "the second request took a stream of its own";

  long streams = -1;
  std::size_t closeWaiting = 0;
  for (int i = 0; i < 300; ++i) {
    streams = openStreams(metricsPort);
    closeWaiting = closeWaitingTo(ports);
    if (streams == 0 && closeWaiting == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(streams, 0) << server->log();
  EXPECT_EQ(closeWaiting, 0u);
  EXPECT_TRUE(client->running()) << client->log();
}

// A framing field that Connection names still frames its message, through
// the tunnel and directly. Were it dropped, a request's body would reach the
// destination as a request of its own, whose answer goes to the next
// application that takes the kept destination connection, and a response's
// body would run into the next response.
TEST_F(HTTPProxyE2E, FramingFieldsNamedInConnectionStillFrameTheMessage) {
  writeText(dir.file("direct.acl"), "direct all\n");
  const std::uint16_t directPort = freePort();
  auto direct = startClient("direct", directPort, "acl: '" + dir.file("direct.acl") + "'");
  ASSERT_TRUE(direct->waitLog("HTTP server up and running")) << direct->log();
  ASSERT_TRUE(waitTCPListening(directPort)) << direct->log();
  struct Case {
    const char* name;
    std::uint16_t proxy;
  } cases[] = {{"through the tunnel", proxyPort}, {"direct", directPort}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto requests = http_test::startOrigin(io, "x");
    auto responses = http_test::startOrigin(io, "x");
    ASSERT_TRUE(requests && responses);
    const std::string curl = "curl -sS --max-time 30 --proxy http://127.0.0.1:" + std::to_string(c.proxy);
    const std::string host = "127.0.0.1:" + std::to_string(requests->port);
    const std::string body = "GET /slow HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    writeText(dir.file("body"), body);
    auto posted = runShell(
        curl + " -H \"Connection: content-length\" --data-binary @" + dir.file("body") + " http://" + host + "/headers",
        60s);
    ASSERT_EQ(posted.status, 0) << posted.out;
    EXPECT_NE(posted.out.find("POST /headers\n"), std::string::npos) << posted.out;
    EXPECT_NE(posted.out.find("Content-Length: " + std::to_string(body.size()) + "\n"), std::string::npos)
        << posted.out;
    auto next = runShell(curl + " http://" + host + "/hello", 60s);
    EXPECT_EQ(next.out, http_test::helloBody);

    const std::string url = "http://127.0.0.1:" + std::to_string(responses->port);
    auto answers = runShell(curl + " " + url + "/hop-length " + url + "/hello", 60s);
    EXPECT_EQ(answers.status, 0);
    EXPECT_EQ(answers.out, std::string("hello") + http_test::helloBody);
  }
  EXPECT_TRUE(client->running()) << client->log();
  EXPECT_TRUE(direct->running()) << direct->log();
}

// The URL parser reads host:port and takes what follows, with no slash
// first, as the path: such a target is refused before anything is dialled,
// not passed on as a request for something else.
TEST_F(HTTPProxyE2E, AnAbsoluteTargetWhosePathDoesNotStartWithASlashIsRefused) {
  auto origin = http_test::startOrigin(io, "x");
  ASSERT_TRUE(origin);
  const std::string host = "127.0.0.1:" + std::to_string(origin->port);
  for (const std::string& target :
       {"http://" + host + "http://" + host + "/admin", "http://" + host + "*", "http://" + host + "x"}) {
    SCOPED_TRACE(target);
    auto r = runShell("printf \"GET " + target + " HTTP/1.1\\r\\nHost: " + host +
                          "\\r\\n\\r\\n\" | socat -t 10 - TCP:127.0.0.1:" + std::to_string(proxyPort),
                      60s);
    EXPECT_EQ(r.out.substr(0, r.out.find('\r')), "HTTP/1.1 400 Bad Request") << r.out;
  }
  EXPECT_EQ(origin->accepted.load(), 0);
  EXPECT_TRUE(client->running()) << client->log();
}

// A response whose Transfer-Encoding names a coding other than chunked runs
// until its destination closes, whatever length it also gives; the
// application gets it whole with its coding, which curl undoes. Were the
// destination's stream kept after that length, the rest of the response
// would be the answer of the next application to use it.
TEST_F(HTTPProxyE2E, AResponseCodedOtherThanChunkedRunsToTheCloseAndStaysWithItsApplication) {
  const std::string text = "the whole answer, as the first application decodes it\n";
  writeText(dir.file("answer.txt"), text);
  ASSERT_EQ(runShell("gzip -n -c " + dir.file("answer.txt") + " > " + dir.file("answer.gz")).status, 0);
  const std::string coded = readText(dir.file("answer.gz"));
  ASSERT_GT(coded.size(), 2u);
  auto origin = http_test::startScriptedOrigin(
      io, {{"/coded",
            {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n" + coded.substr(0, 2),
             .heldBack = coded.substr(2)}},
           {"/own", {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nmine\n", .close = false}}});
  const std::string curl = "curl -sS --max-time 30 --proxy http://127.0.0.1:" + std::to_string(proxyPort) +
                           " http://127.0.0.1:" + std::to_string(origin->port);
  auto first = std::async(std::launch::async, [&] { return runShell(curl + "/coded", 60s); });
  // The origin holds the rest of the first answer back until the second
  // application's request reaches it.
  for (int i = 0; i < 3000 && origin->answered.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(origin->answered.load(), 1);
  auto second = runShell(curl + "/own", 60s);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "mine\n");
  auto firstOut = first.get();
  EXPECT_EQ(firstOut.status, 0);
  EXPECT_EQ(firstOut.out, text);
  EXPECT_EQ(origin->accepted.load(), 2);
  EXPECT_TRUE(client->running()) << client->log();
}

// A chunked body that breaks off: the application's connection ends with a
// reset (curl's status 56), whichever HTTP version it speaks; an HTTP/1.0
// application, whose body runs to the close, could not tell otherwise.
TEST_F(HTTPProxyE2E, AResponseCutShortResetsTheApplicationConnection) {
  auto origin = http_test::startScriptedOrigin(
      io, {{"/", {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\ncut short"}}});
  for (const char* version : {"--http1.0", "--http1.1"}) {
    SCOPED_TRACE(version);
    auto r = runShell("curl -sS --max-time 30 " + std::string(version) + " --proxy http://127.0.0.1:" +
                          std::to_string(proxyPort) + " http://127.0.0.1:" + std::to_string(origin->port) + "/",
                      60s);
    EXPECT_EQ(r.status, 56) << r.out;
  }
  EXPECT_TRUE(client->running()) << client->log();
}

}  // namespace
