/*
 * Tests the update check and the latest-release fetch against a local HTTP server that plays
 * canned responses, one per connection, in order. The fixture routes the process logger into a
 * string, so each test can assert the exact line logged or that nothing was logged. CannedServer
 * records each request's head so tests can check the method and path the client sent, including
 * after a redirect. Failure cases cover error statuses, bodies that are not the expected JSON, a
 * server that never answers, a refused port and an unsupported scheme.
 */
#include "cmd/update.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/build_info.h"
#include "logging/logger.h"

namespace cmd {
namespace {

// Answers each connection on a loopback port with the next canned response;
// an empty response means accept and never answer.
class CannedServer {
 public:
  // Binding to port 0 with the loopback address lets the kernel choose a free port, which
  // getsockname then reads back into the address for url().
  explicit CannedServer(std::vector<std::string> responses) : responses_(std::move(responses)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A failure here is recorded but does not stop the constructor, so the test goes on and fails
    // later at the request.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen failed";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ first lets serve() leave its 100 ms polls and return before the join; held
  // connections are closed only after the thread has stopped using them.
  ~CannedServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  std::string url(std::string_view path = "/repos/latest") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Bounded: each wait is short and the loop ends with the test.
  void serve() {
    for (const auto& response : responses_) {
      int c = -1;
      while (!stop_ && c < 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) c = accept(fd_, nullptr, nullptr);
      }
      if (c < 0) return;
      std::string req;
      // Reads only up to the blank line that ends the headers, giving up after 100 polls of 100 ms
      // each (about ten seconds), on end of stream, or on stop.
      for (int waits = 0; req.find("\r\n\r\n") == std::string::npos && waits < 100 && !stop_; ++waits) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[2048];
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      // A held connection stays open until the destructor, so a client waiting on it only returns
      // through its own timeout.
      if (response.empty()) {
        held_.push_back(c);
        continue;
      }
      std::string_view rest = response;
      while (!rest.empty()) {
        ssize_t n = write(c, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      close(c);
    }
  }

  std::vector<std::string> responses_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

// Extra headers go in before Connection: close, and Content-Length matches the body so the client
// can stop reading at its end.
std::string response(std::string_view status, std::string_view body, std::string_view extra = "") {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}", status,
      body.size(), extra, body);
}

// Doubled braces are literal braces for fmt; the tag fills both the release page path and
// tag_name, and published_at is null.
std::string release(std::string_view tag) {
  return fmt::format(R"({{"html_url":"https://example.test/releases/{0}","tag_name":"{0}","assets":[],)"
                     R"("created_at":"2026-01-01T00:00:00Z","published_at":null}})",
                     tag);
}

class UpdateTest : public ::testing::Test {
 protected:
  // Each test's log lines collect in out; the formatter prefix is the "x" that starts the expected
  // line below.
  void SetUp() override {
    processLogger().setSink([this](std::string_view line) { out += line; });
    processLogger().setLevel(logging::Level::info);
    processLogger().setFormatter(std::make_shared<logging::TextFormatter>(logging::textFieldOrder(), "x"));
  }
  // The sink captures this fixture, so it is swapped for one that discards lines before out goes
  // away.
  void TearDown() override {
    processLogger().setSink([](std::string_view) {});
  }
  std::string out;
};

TEST_F(UpdateTest, DifferentTagIsReported) {
  // Prefixing "v" makes a tag that differs from appVersion, which the check reports together with
  // the release URL.
  std::string newer = fmt::format("v{}", appVersion);
  CannedServer server({response("200 OK", release(newer))});
  checkUpdate(server.url());
  EXPECT_EQ(out, fmt::format("x\x1b[36m [INFO] [version:{0}] [url:https://example.test/releases/{0}] "
                             "\x1b[0mNew version available\n",
                             newer));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("GET /repos/latest HTTP/1.1\r\n")) << reqs[0];
}

TEST_F(UpdateTest, SameTagAndFailuresAreSilent) {
  // Same tag, 404, 500, non-JSON, a non-string tag_name and a JSON array: none of them may log
  // anything, yet each call still sends one request.
  std::vector<std::string> answers = {
      response("200 OK", release(appVersion)),     response("404 Not Found", R"({"message":"Not Found"})"),
      response("500 Internal Server Error", "{}"), response("200 OK", "<html>not json</html>"),
      response("200 OK", R"({"tag_name": 5})"),    response("200 OK", "[]"),
  };
  CannedServer server(answers);
  for (std::size_t i = 0; i < answers.size(); ++i) checkUpdate(server.url());
  EXPECT_EQ(out, "");
  EXPECT_EQ(server.requests().size(), answers.size());
}

TEST_F(UpdateTest, FetchDecodesTheRecordAndFollowsRedirects) {
  // The Location is relative, so the client must resolve it against the server's address;
  // PublishedAt reads as empty because the record has null.
  CannedServer server({response("302 Found", "", "Location: /moved\r\n"), response("200 OK", release("9.9.9"))});
  auto info = fetchLatestRelease(server.url());
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->TagName, "9.9.9");
  EXPECT_EQ(info->URL, "https://example.test/releases/9.9.9");
  EXPECT_EQ(info->CreatedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(info->PublishedAt, "");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].starts_with("GET /moved HTTP/1.1\r\n")) << reqs[1];
}

TEST_F(UpdateTest, NoAnswerWithinTheLimitIsATimeout) {
  // The server accepts but never answers, so the 300 ms limit must end the fetch with an error
  // that isTimeout recognises.
  CannedServer server({""});
  auto info = fetchLatestRelease(server.url(), std::chrono::milliseconds(300));
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(base::isTimeout(info.error())) << info.error().text();
}

TEST_F(UpdateTest, RefusedConnectionIsAnError) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);  // nothing listens on this port now
  auto info = fetchLatestRelease("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  EXPECT_FALSE(info.ok());
  // The scheme alone is enough to fail; no server is involved.
  EXPECT_FALSE(fetchLatestRelease("ftp://127.0.0.1/").ok());
}

}  // namespace
}  // namespace cmd
