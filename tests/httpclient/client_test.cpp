#include "httpclient/client.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "fake_http_server.h"
#include "file_text.h"
#include "run_task.h"
#include "self_signed.h"
#include "temp_dir.h"

namespace {

namespace asio = boost::asio;
using testing_support::runTask;

// Fixed answers by path; a path without one is held unanswered.
class Server : public testing_support::FakeHTTPServer {
 public:
  Server(asio::io_context& io, std::map<std::string, std::string> answers, asio::ssl::context* tls = nullptr)
      : FakeHTTPServer(io, byTarget(std::move(answers)), tls) {}
};

std::string answer(int status, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\n\r\n{}", status, extra, body.size(), body);
}

std::string redirect(int status, std::string_view location) {
  return answer(status, "", fmt::format("Location: {}\r\n", location));
}

class HTTPClientTest : public ::testing::Test {
 protected:
  base::Result<httpclient::Response> fetch(httpclient::Request req, httpclient::TrustOptions trust = {}) {
    auto c = httpclient::Client::make(trust);
    EXPECT_TRUE(c) << c.error().text();
    return runTask(io_, (*c)->fetch(std::move(req)));
  }
  asio::io_context io_;
};

// Nor does the query, where it may carry a secret.
TEST(RedactedURL, UserInfoNeverShows) {
  struct Case {
    const char* in;
    const char* want;
    bool withQuery = true;
  } cases[] = {
      {"https://user:pw@auth.example:8443/check?x=1", "https://auth.example:8443/check?x=1"},
      {"http://user@127.0.0.1/", "http://127.0.0.1/"},
      {"http://[::1]:80/a", "http://[::1]:80/a"},
      {"not a url with user:pw@host", "not a url with user:pw@host"},
      {"http://us er:p w@host/x y", "http://host/x y"},
      {"https://user:pw@auth.example:8443/check?token=T#f", "https://auth.example:8443/check", false},
      {"http://auth.example?token=T", "http://auth.example", false},
      {"http://us er:p w@host/x y?token=T", "http://host/x y", false},
      {"http://host/x y?token=a@b", "http://host/x y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(httpclient::redactedURL(c.in, c.withQuery), c.want) << c.in;
}

TEST_F(HTTPClientTest, CredentialsFromTheURLStayWithTheirHost) {
  Server other(io_, {{"/there", answer(200, "arrived")}});
  Server first(io_, {{"/go", redirect(302, other.url("/there", "localhost"))},
                     {"/same", redirect(307, "/there")},
                     {"/there", answer(200, "here")}});
  httpclient::Request req;
  req.url = fmt::format("http://ann:pa%3Ass@127.0.0.1:{}/go", first.port());
  auto r = fetch(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "arrived");
  ASSERT_EQ(first.seen.size(), 1u);
  EXPECT_EQ(first.seen[0].authorization, "Basic YW5uOnBhOnNz");  // ann:pa:ss
  ASSERT_EQ(other.seen.size(), 1u);
  EXPECT_EQ(other.seen[0].authorization, "");

  // An explicit header is sent again to the same host.
  req.url = fmt::format("http://127.0.0.1:{}/same", first.port());
  req.headers = {{"Authorization", "Bearer t"}};
  r = fetch(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "here");
  ASSERT_EQ(first.seen.size(), 3u);
  EXPECT_EQ(first.seen[2].authorization, "Bearer t");
}

TEST_F(HTTPClientTest, RedirectsAndAnswers) {
  Server s(io_, {{"/post-see-other", redirect(303, "/landing")},
                 {"/post-temporary", redirect(307, "/landing")},
                 {"/landing", answer(200, "landed")},
                 {"/loop", redirect(301, "/loop")},
                 {"/missing", answer(404, "no")},
                 {"/big", answer(200, std::string(2000, 'x'))},
                 // The answer to HEAD announces a body it does not send.
                 {"/head", "HTTP/1.1 200 X\r\nContent-Length: 5\r\n\r\n"}});
  struct Case {
    const char* path;
    const char* method;
    int maxRedirects;
    std::uint64_t bodyLimit;
    std::string wantError;  // "" for an answer
    unsigned status;
    std::string landingMethod;  // how /landing was asked, "" when not
  } cases[] = {
      {"/post-see-other", "POST", 10, 1 << 20, "", 200, "GET"},
      {"/post-temporary", "POST", 10, 1 << 20, "", 200, "POST"},
      {"/post-temporary", "POST", 0, 1 << 20, "", 307, ""},
      {"/loop", "GET", 3, 1 << 20, "stopped after 3 redirects", 0, ""},
      {"/missing", "GET", 10, 1 << 20, "", 404, ""},
      {"/big", "GET", 10, 1000, "body limit exceeded", 0, ""},
      {"/head", "HEAD", 10, 1 << 20, "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    s.seen.clear();
    httpclient::Request req;
    req.method = c.method;
    req.url = s.url(c.path);
    req.body = "payload";
    req.maxRedirects = c.maxRedirects;
    req.bodyLimit = c.bodyLimit;
    auto r = fetch(req);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.wantError), std::string::npos) << r.error().text();
      EXPECT_TRUE(r.error().text().starts_with(std::string(c.method[0] == 'G' ? "Get" : "Post") + " \""))
          << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    std::string landing;
    for (const auto& seen : s.seen) {
      if (seen.target == "/landing") landing = seen.method + (seen.body.empty() ? "" : " with body");
    }
    EXPECT_EQ(landing,
              c.landingMethod.empty() ? "" : c.landingMethod + (c.landingMethod == "POST" ? " with body" : ""));
  }
}

TEST_F(HTTPClientTest, StreamedBodyAndTheSinksOwnErrors) {
  std::string body(300000, 'b');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  Server s(io_, {{"/file", answer(200, body)}, {"/moved", redirect(302, "/file")}, {"/gone", answer(410, "x")}});
  auto c = httpclient::Client::make();
  ASSERT_TRUE(c);

  std::string got;
  unsigned status = 0;
  httpclient::BodySink sink{[&](const httpclient::Response& head) {
                              status = head.status;
                              return head.status == 200 ? base::Error() : base::Error::New("refused by the sink");
                            },
                            [&](std::string_view piece) {
                              got.append(piece);
                              return base::Error();
                            }};
  httpclient::Request req;
  req.url = s.url("/moved");
  auto r = runTask(io_, (*c)->fetch(req, sink));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(status, 200u);
  EXPECT_TRUE(got == body) << got.size();
  EXPECT_EQ(r->body, "");

  req.url = s.url("/gone");
  r = runTask(io_, (*c)->fetch(req, sink));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused by the sink");
}

TEST_F(HTTPClientTest, SlowServerIsATimeout) {
  Server s(io_, {});
  httpclient::Request req;
  req.url = s.url("/hang");
  req.timeout = std::chrono::milliseconds(300);
  auto r = fetch(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isTimeout(r.error())) << r.error().text();
}

// A refused certificate says why, in OpenSSL's words.
TEST_F(HTTPClientTest, CertificateFailuresSayWhy) {
  using std::chrono::hours;
  testing_support::TempDir dir;
  auto good = testing_support::selfSigned("IP:127.0.0.1", hours(-1), hours(24));
  auto expired = testing_support::selfSigned("IP:127.0.0.1", hours(-48), hours(-24));
  testing_support::writeText(dir.file("good.pem"), good.certPEM);
  testing_support::writeText(dir.file("expired.pem"), expired.certPEM);
  struct Case {
    const char* name;
    const testing_support::CertPair* served;
    std::string trust;
    bool insecure;
    const char* host;
    std::string want;  // "" for success
  } cases[] = {
      {"trusted", &good, dir.file("good.pem"), false, "127.0.0.1", ""},
      {"not in the trust store", &good, dir.file("expired.pem"), false, "127.0.0.1",
       "tls: failed to verify certificate: self-signed certificate"},
      {"another name", &good, dir.file("good.pem"), false, "localhost",
       "tls: failed to verify certificate: hostname mismatch"},
      {"expired", &expired, dir.file("expired.pem"), false, "127.0.0.1",
       "tls: failed to verify certificate: certificate has expired"},
      {"insecure accepts anything", &expired, "", true, "localhost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(c.served->certPEM));
    tls.use_private_key(asio::buffer(c.served->keyPEM), asio::ssl::context::pem);
    Server s(io_, {{"/", answer(200, "secure")}}, &tls);
    httpclient::Request req;
    req.url = s.url("/", c.host);
    auto r = fetch(req, {.caFile = c.trust, .insecure = c.insecure});
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, "secure");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    }
  }
}

}  // namespace
