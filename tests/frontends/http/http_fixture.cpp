/*
 * Implements the proxy fixture and the raw application connection. SetUp writes a self-signed
 * certificate with openssl. start builds ProxyOptions wired to the loopback tunnel, the client
 * transport and the event log, spawns the server coroutine on the runner's context, and waits
 * until the port listens. RawConn dials loopback once and runs each step to completion on the
 * IORunner: writing, parsing a response, waiting for EOF, a reset or a marker. All of its reads
 * share one flat_buffer, so bytes read past one response stay for the next read. Each read step
 * first sets a 20-second deadline on the connection.
 */
#include "http_fixture.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "frontends/http/conn_stream.h"
#include "frontends/http/server.h"
#include "net/host_port.h"

namespace http_test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using base::Error;
using testing_support::runShell;

namespace {

// Spawned detached by start, so the listener's result is discarded; a failure to listen shows in
// the test only through start's waitTCPListening check.
base::Task<void> serve(std::shared_ptr<http::ProxyHandler> h, std::string listen, bool tls, std::string cert,
                       std::string key) {
  if (tls) {
    co_await http::ListenAndServeTLS(listen, cert, key, h);
  } else {
    co_await http::listenAndServe(listen, h);
  }
}

// Parses one response from the shared buffer. Any read or parse error, including the deadline,
// yields a default Response whose status is 0, which RawConn::read documents as "none came".
base::Task<Response> readResponse(std::shared_ptr<net::TCPConn> c, boost::beast::flat_buffer& buf, bool headOnly) {
  c->setReadDeadline(base::Clock::now() + std::chrono::seconds(20));
  http::ConnStream s(c, co_await asio::this_coro::executor);
  bhttp::response_parser<bhttp::string_body> p;
  // 64 MiB is well above the 5 MB body the largest test sends; a larger body makes the read fail
  // and returns the empty Response.
  p.body_limit(64 * 1024 * 1024);
  // With skip the parser stops after the head, so a CONNECT 200, which has neither a length nor an
  // end, is not waited on as a body running to the close.
  p.skip(headOnly);
  auto [ec, n] = co_await bhttp::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Response{};
  co_return p.release();
}

// Discards whatever arrives and returns true only when the connection ends with EOF or with an
// error whose text mentions a reset. A deadline error, or 10000 reads of 4 KiB without an end,
// gives false.
base::Task<bool> endsWithEOF(std::shared_ptr<net::TCPConn> c) {
  c->setReadDeadline(base::Clock::now() + std::chrono::seconds(20));
  std::vector<std::uint8_t> b(4096);
  for (int i = 0; i < 10000; ++i) {
    auto r = co_await c->read(b);
    if (r.err.failed()) co_return r.err == base::eof() || r.err.text().find("reset") != std::string::npos;
  }
  co_return false;
}

// Appends into the same buffer that RawConn::read parses from, so the marker and everything after
// it stay there for the next read.
base::Task<bool> bufferUntil(std::shared_ptr<net::TCPConn> c, boost::beast::flat_buffer& buf, std::string marker) {
  c->setReadDeadline(base::Clock::now() + std::chrono::seconds(20));
  for (int i = 0; i < 10000; ++i) {
    std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    if (have.find(marker) != std::string_view::npos) co_return true;
    auto space = buf.prepare(4096);
    auto r = co_await c->read({static_cast<std::uint8_t*>(space.data()), space.size()});
    // Commits before the error check, so bytes delivered together with the final error still land
    // in the buffer.
    buf.commit(r.n);
    if (r.err.failed()) co_return false;
  }
  co_return false;
}

}  // namespace

// A constructor cannot return a failure, so a failed dial throws; gtest reports the uncaught
// exception as a failure of the test.
RawConn::RawConn(testing_support::IORunner& io, std::uint16_t port) : io_(io) {
  auto c = io.run(net::dialTCP({asio::ip::make_address("127.0.0.1"), port}, std::chrono::seconds(10)));
  if (!c) throw std::runtime_error(c.error().text());
  conn_ = *c;
}

void RawConn::send(const std::string& bytes) {
  // A failed write is only recorded, so the test goes on and fails later on the missing response.
  auto r = io_.run(conn_->write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  EXPECT_TRUE(r.err.ok()) << r.err.text();
}

Response RawConn::read() { return io_.run(readResponse(conn_, buf_, false)); }

Response RawConn::readHead() { return io_.run(readResponse(conn_, buf_, true)); }

bool RawConn::closedByServer() { return io_.run(endsWithEOF(conn_)); }

// The 20-second deadline bounds the shared reset helper, which works on the bare connection
// instead of through a coroutine here.
bool RawConn::resetByServer() {
  conn_->setReadDeadline(base::Clock::now() + std::chrono::seconds(20));
  return testing_support::endsWithReset(io_, *conn_);
}

bool RawConn::receives(const std::string& marker) { return io_.run(bufferUntil(conn_, buf_, marker)); }

void HTTPProxyTest::SetUp() {
  auto gen = runShell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,DNS:hijacked.test,IP:127.0.0.1 -keyout " +
      dir.file("key.pem") + " -out " + dir.file("cert.pem") + " 2>&1");
  ASSERT_EQ(gen.status, 0) << gen.out;
}

// Tests that loop over cases call this once per case; each call takes a fresh free port and
// replaces handler, port and tls.
std::uint16_t HTTPProxyTest::start(Options o) {
  port = testing_support::freePort();
  tls = o.tls;
  http::ProxyOptions po;
  po.client = tunnel;
  po.transport = &transport;
  po.idleTimeout = o.idleTimeout;
  po.aclEngine = o.engine;
  po.requestHeadTimeout = o.requestHeadTimeout;
  // Both the user and the password compare exactly, so "alice:secret" is refused.
  if (o.auth) po.authFunc = [](const std::string& u, const std::string& p) { return u == "alice" && p == "Secret"; };
  // The callbacks hold their own copy of the shared log pointer, so the log stays alive for as
  // long as the proxy keeps the callbacks.
  auto l = log;
  po.events.request = [l](const std::string& addr, acl::Action a, const std::string& arg) {
    l->add("req " + addr + " " + std::to_string(static_cast<int>(a)) + (arg.empty() ? "" : " " + arg));
  };
  po.events.error = [l](const std::string& addr, const Error& e) { l->add("err " + addr + " " + describe(e)); };
  auto h = http::NewProxyHTTPServer(std::move(po));
  EXPECT_TRUE(h.ok());
  handler = *h;
  asio::co_spawn(io.context(),
                 serve(handler, "127.0.0.1:" + std::to_string(port), o.tls, file("cert.pem"), file("key.pem")),
                 asio::detached);
  EXPECT_TRUE(testing_support::waitTCPListening(port));
  return port;
}

std::string HTTPProxyTest::proxyOption() const {
  // The TLS proxy is addressed as localhost so curl checks that name against the certificate,
  // which it trusts through --proxy-cacert.
  if (tls) return "--proxy https://localhost:" + std::to_string(port) + " --proxy-cacert " + file("cert.pem");
  return "--proxy http://127.0.0.1:" + std::to_string(port);
}

testing_support::ShellResult HTTPProxyTest::curl(const std::string& args) const {
  // curl's own 60-second limit comes before the shell's 90 seconds, so a hang is reported by curl
  // instead of cutting its output short.
  return runShell("curl -sS --max-time 60 " + args, std::chrono::seconds(90));
}

// sha256sum prints the 64-character hex digest before the file name; on failure this is whatever
// output came first.
std::string sha256File(const std::string& path) {
  auto r = runShell("sha256sum " + path);
  return r.out.substr(0, 64);
}

// EOF is written as "EOF", so the event log's error lines do not depend on how the error text is
// worded.
std::string describe(const Error& e) {
  if (e == base::eof()) return "EOF";
  return e.text();
}

}  // namespace http_test
