#include "cmd/auth/http_provider.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "auth_bytes.h"
#include "cmd/auth/detail.h"
#include "fake_http_server.h"
#include "free_port.h"
#include "gtest/gtest.h"
#include "internal_failure.h"
#include "run_task.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using auth::HTTPAuthProvider;
using auth::Verdict;
using testing_support::runTask;
using testutil::bytes;

std::string response(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                     body.size(), body);
}

// An authentication service that answers every request with the same
// bytes, or never answers.
class FakeService : public testing_support::FakeHTTPServer {
 public:
  FakeService(asio::io_context& io, std::string reply, asio::ssl::context* tls = nullptr)
      : FakeHTTPServer(io, always(std::move(reply)), tls) {}
  std::string url(std::string_view path = "/auth") const { return FakeHTTPServer::url(path); }
  static std::string hang() { return {}; }
};

class HTTPProviderTest : public ::testing::Test {
 protected:
  Verdict check(const std::string& url, auth::HTTPClient client = {}, std::string_view payload = "pw") {
    auto p = HTTPAuthProvider::make(std::move(client), url);
    EXPECT_TRUE(p) << p.error().text();
    net::Endpoint addr(asio::ip::make_address("192.0.2.7"), 4321);
    return runTask(io_, (*p)->auth(addr, bytes(payload), 3000000000ull, 250000));
  }

  asio::io_context io_;
};

TEST_F(HTTPProviderTest, PostsTheClientAsJSON) {
  FakeService svc(io_, response(200, R"({"ok":true,"msg":"hi"})"));
  auto p = HTTPAuthProvider::make({}, svc.url("/check?realm=a%20b"));
  ASSERT_TRUE(p);
  net::Endpoint addr(asio::ip::make_address("2001:db8::5"), 443);
  auto v = runTask(io_, (*p)->auth(addr,
                                   bytes(std::string_view("\0\xff"
                                                          "ab",
                                                          4)),
                                   3000000000ull, 7));
  EXPECT_TRUE(v.ok);
  ASSERT_TRUE(svc.last());
  EXPECT_EQ(svc.last()->method, "POST");
  EXPECT_EQ(svc.last()->target, "/check?realm=a%20b");
  EXPECT_EQ(svc.last()->contentType, "application/json");
  EXPECT_EQ(svc.last()->host, fmt::format("127.0.0.1:{}", svc.port()));
  EXPECT_EQ(svc.last()->body, R"({"addr":"[2001:db8::5]:443","payload":"AP9hYg==","send":3000000000,"recv":7})");
}

TEST_F(HTTPProviderTest, VerdictComesFromTheServiceAnswer) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
    std::string msg;
    const char* failure;  // nullptr: the service decided
    std::optional<unsigned> code;
  };
  const Case cases[] = {
      {"admitted", response(200, R"({"ok":true,"msg":"Welcome, Ann"})"), true, "Welcome, Ann", nullptr, {}},
      {"a long message",
       response(200, R"({"ok":true,"msg":")" + std::string(3000, 'm') + "\"}"),
       true,
       std::string(3000, 'm'),
       nullptr,
       {}},
      {"refused without message", response(200, R"({"ok":false})"), false, "", nullptr, {}},
      {"member names in any case, extras ignored",
       response(200, R"({"OK":true,"Msg":"x","n":1})"),
       true,
       "x",
       nullptr,
       {}},
      {"null body", response(200, "null"), false, "", nullptr, {}},
      {"chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{\"ok\":tru\r\n2\r\ne}\r\n0\r\n\r\n",
       true,
       "",
       nullptr,
       {}},
      {"204", response(204, ""), false, "internal error", "Invalid status code from auth server", 204},
      {"500", response(500, R"({"ok":true})"), false, "internal error", "Invalid status code from auth server", 500},
      {"not JSON", response(200, "ok"), false, "internal error", "Failed to unmarshal auth response", {}},
      {"wrong member type",
       response(200, R"({"ok":"yes"})"),
       false,
       "internal error",
       "Failed to unmarshal auth response",
       {}},
      {"array", response(200, "[]"), false, "internal error", "Failed to unmarshal auth response", {}},
      {"body cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"ok\":",
       false,
       "internal error",
       "Failed to read auth response",
       {}},
      {"garbage instead of HTTP", "SSH-2.0-x\r\n", false, "internal error", "Failed to send auth request", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc(io_, c.reply);
    auto v = check(svc.url());
    EXPECT_EQ(v.ok, c.ok);
    EXPECT_EQ(v.msg, c.msg);
    if (!c.failure) {
      EXPECT_FALSE(v.failure) << v.failure->message << ": " << v.failure->error.text();
      continue;
    }
    ASSERT_TRUE(v.failure);
    EXPECT_EQ(v.failure->message, c.failure);
    EXPECT_EQ(v.failure->code, c.code);
    EXPECT_EQ(v.failure->error.failed(), !c.code);
  }
}

TEST_F(HTTPProviderTest, ServiceTooSlowIsATimeout) {
  FakeService svc(io_, FakeService::hang());
  auto v = check(svc.url(), auth::HTTPClient{std::chrono::milliseconds(300), {}});
  ASSERT_TRUE(testutil::failedInternally(v, "Failed to send auth request"));
  EXPECT_TRUE(base::isTimeout(v.failure->error)) << v.failure->error.text();
  EXPECT_TRUE(svc.last());
}

TEST_F(HTTPProviderTest, UnreachableOrUnusableURLFailsTheCheck) {
  auto refusedURL = fmt::format("http://127.0.0.1:{}/", testing_support::freePort());
  for (const std::string& url :
       {refusedURL, std::string("ftp://127.0.0.1/x"), std::string("not a url"), std::string("http:///nohost")}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(testutil::failedInternally(check(url), "Failed to send auth request"));
  }
}

// User-info in the URL is sent as Basic credentials, as HTTP clients do, and
// the query as it is; neither appears in what the server logs.
TEST_F(HTTPProviderTest, CredentialsInTheURLAreSentAndKeptOutOfErrors) {
  FakeService svc(io_, response(200, R"({"ok":true})"));
  auto v = check(fmt::format("http://auth-user:s3cr%40t@127.0.0.1:{}/auth?token=T0k3n", svc.port()));
  EXPECT_TRUE(v.ok) << (v.failure ? v.failure->error.text() : "");
  ASSERT_TRUE(svc.last());
  EXPECT_EQ(svc.last()->authorization, "Basic YXV0aC11c2VyOnMzY3JAdA==");  // auth-user:s3cr@t
  EXPECT_EQ(svc.last()->host, fmt::format("127.0.0.1:{}", svc.port()));
  EXPECT_EQ(svc.last()->target, "/auth?token=T0k3n");

  auto port = testing_support::freePort();
  for (const std::string& url : {fmt::format("http://auth-user:s3cr%40t@127.0.0.1:{}/auth?token=T0k3n", port),
                                 fmt::format("http://127.0.0.1:{}/auth?token=T0k3n#T0k3n", port)}) {
    SCOPED_TRACE(url);
    auto refused = check(url);
    ASSERT_TRUE(refused.failure);
    std::string text = refused.failure->error.text();
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    EXPECT_EQ(text.find("T0k3n"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("Post \"http://127.0.0.1:{}/auth\"", port)), std::string::npos) << text;
  }
}

// A service that answers 200 and then sends its body without end.
class EndlessService {
 public:
  explicit EndlessService(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/auth", acceptor_.local_endpoint().port()); }
  std::size_t sent = 0;

 private:
  base::Task<void> serve() {
    constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
    auto [ec, sock] = co_await acceptor_.async_accept(useTuple);
    if (ec) co_return;
    std::array<char, 4096> request;
    co_await sock.async_read_some(asio::buffer(request), useTuple);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true,\"msg\":\"";
    if (auto [wec, n] = co_await asio::async_write(sock, asio::buffer(head), useTuple); wec) co_return;
    const std::string piece(64 << 10, 'a');
    // Until the client goes, within a bound far beyond any sane answer.
    while (sent < (std::size_t{2} << 30)) {
      auto [wec, n] = co_await asio::async_write(sock, asio::buffer(piece), useTuple);
      sent += n;
      if (wec) co_return;
    }
  }

  asio::ip::tcp::acceptor acceptor_;
};

TEST_F(HTTPProviderTest, AnAnswerWithoutEndIsRefusedEarly) {
  EndlessService svc(io_);
  const auto start = std::chrono::steady_clock::now();
  auto v = check(svc.url(), auth::HTTPClient{std::chrono::seconds(30), {}});
  ASSERT_TRUE(testutil::failedInternally(v, "Failed to read auth response"));
  EXPECT_FALSE(base::isTimeout(v.failure->error)) << v.failure->error.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A check given up (its client has gone) abandons its request at once: the
// service's connection is closed long before the exchange's time limit.
TEST_F(HTTPProviderTest, AGivenUpCheckAbandonsItsRequest) {
  testing_support::FakeHTTPServer svc(
      io_, testing_support::FakeHTTPServer::byTarget({{"/ok", response(200, R"({"ok":true})")}}));
  auto p = HTTPAuthProvider::make(auth::HTTPClient{std::chrono::seconds(60), {}}, svc.url("/held"));
  ASSERT_TRUE(p);
  net::Endpoint addr(asio::ip::make_address("192.0.2.7"), 4321);
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io_, (*p)->auth(addr, bytes("pw"), 1, 1),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Verdict) { ended = true; }));
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !svc.last() && std::chrono::steady_clock::now() < deadline;) {
    io_.run_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(svc.last());
  cancel.emit(asio::cancellation_type::terminal);
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !ended && std::chrono::steady_clock::now() < deadline;) {
    io_.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << "the check went on";
  // The service serves one connection at a time: it reads the next request
  // only once the abandoned one has been closed.
  auto v = check(svc.url("/ok"), auth::HTTPClient{std::chrono::seconds(10), {}});
  EXPECT_TRUE(v.ok) << (v.failure ? v.failure->error.text() : "");
}

class HTTPSProviderTest : public HTTPProviderTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmoric-httpauth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=auth-test "
        "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem 2>/dev/null",
        dir_.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    tls_.use_certificate_chain_file((dir_ / "cert.pem").string());
    tls_.use_private_key_file((dir_ / "key.pem").string(), asio::ssl::context::pem);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
};

TEST_F(HTTPSProviderTest, TrustedServiceIsAsked) {
  FakeService svc(io_, response(200, R"({"ok":true,"msg":"secure"})"), &tls_);
  auto v = check(svc.url(), auth::HTTPClient{std::chrono::seconds(10), (dir_ / "cert.pem").string()});
  EXPECT_TRUE(v.ok) << (v.failure ? v.failure->error.text() : "");
  EXPECT_EQ(v.msg, "secure");
}

TEST_F(HTTPSProviderTest, UntrustedOrMismatchedCertificateFailsTheCheck) {
  FakeService svc(io_, response(200, R"({"ok":true})"), &tls_);
  struct Case {
    const char* name;
    std::string url;
    std::string caFile;
  };
  const Case cases[] = {
      {"system store does not know it", svc.url(), ""},
      {"name not in the certificate", fmt::format("https://localhost:{}/", svc.port()), (dir_ / "cert.pem").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = check(c.url, auth::HTTPClient{std::chrono::seconds(10), c.caFile});
    EXPECT_FALSE(v.ok);
    ASSERT_TRUE(v.failure);
    EXPECT_EQ(v.failure->message, "Failed to send auth request");
  }
}

TEST(HTTPProviderMake, UnreadableTrustStoreIsAnError) {
  EXPECT_FALSE(HTTPAuthProvider::make(auth::HTTPClient{std::chrono::seconds(1), "/nonexistent/ca.pem"}, "https://x/"));
}

}  // namespace
