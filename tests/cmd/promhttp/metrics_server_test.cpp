#include "cmd/promhttp/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <optional>
#include <thread>

#include "gtest/gtest.h"

namespace {

namespace asio = boost::asio;

// The output of a shell command (curl here), run while the server's context
// runs on a thread of its own.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class MetricsServerTest : public ::testing::Test {
 protected:
  virtual promhttp::MetricsServer::Timeouts timeouts() const { return {}; }
  void SetUp() override {
    auto s = promhttp::MetricsServer::listen(
        io_.get_executor(), "127.0.0.1:0",
        [this] {
          ++scrapes_;
          return std::string("velmoric_active_conn{auth=\"ab\"} 1\n");
        },
        timeouts());
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
    done_ = asio::co_spawn(io_, server_->serve(), asio::use_future);
    thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(60)); });
  }
  void TearDown() override {
    server_->close();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_->localAddr().port(), path);
  }

  asio::io_context io_;
  std::shared_ptr<promhttp::MetricsServer> server_;
  std::future<base::Error> done_;
  std::thread thread_;
  std::atomic<int> scrapes_{0};
};

TEST_F(MetricsServerTest, MetricsPathServesTheTextAndNothingElseIsOffered) {
  struct Case {
    const char* path;
    const char* want;  // status line and body as curl prints them
  };
  const Case cases[] = {
      {"/metrics", "200 text/plain; version=0.0.4; charset=utf-8\nvelmoric_active_conn{auth=\"ab\"} 1\n"},
      {"/metrics?name[]=x", "200 text/plain; version=0.0.4; charset=utf-8\nvelmoric_active_conn{auth=\"ab\"} 1\n"},
      {"/", "404 text/plain; charset=utf-8\n404 page not found\n"},
      {"/debug/vars", "404 text/plain; charset=utf-8\n404 page not found\n"},
      {"/metrics/", "404 text/plain; charset=utf-8\n404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = run("curl -sS -g --max-time 20 -w '%{http_code} %{content_type}\\n' -o /tmp/velmoric-metrics-body.$$ '" +
                   url(c.path) + "' && cat /tmp/velmoric-metrics-body.$$; rm -f /tmp/velmoric-metrics-body.$$");
    EXPECT_EQ(out, c.want);
  }
  EXPECT_EQ(scrapes_.load(), 2);
}

TEST_F(MetricsServerTest, KeepAliveConnectionServesSeveralScrapes) {
  auto out = run("curl -sS --max-time 20 '" + url("/metrics") + "' '" + url("/metrics") + "' '" + url("/x") + "'");
  EXPECT_EQ(out, "velmoric_active_conn{auth=\"ab\"} 1\nvelmoric_active_conn{auth=\"ab\"} 1\n404 page not found\n");
  EXPECT_EQ(scrapes_.load(), 2);
}

class MetricsServerTimeoutTest : public MetricsServerTest {
 protected:
  promhttp::MetricsServer::Timeouts timeouts() const override {
    return {std::chrono::milliseconds(300), std::chrono::milliseconds(600)};
  }
  int connectToServer() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_->localAddr().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
  }
};

// Reads what comes until the peer closes; nullopt when it has not closed
// within the limit.
std::optional<std::string> readUntilClosed(int fd, std::chrono::seconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

TEST_F(MetricsServerTimeoutTest, SilentSlowAndIdlePeersAreClosed) {
  struct Case {
    const char* name;
    std::string send;
    const char* answered;  // in what comes back before the close
  };
  const Case cases[] = {
      {"nothing sent", "", ""},
      {"request begun, never finished", "GET /metrics HTTP/1.1\r\nHost: x\r\n", ""},
      {"kept alive after a scrape", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "velmoric_active_conn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectToServer();
    ASSERT_EQ(send(fd, c.send.data(), c.send.size(), 0), static_cast<ssize_t>(c.send.size()));
    auto got = readUntilClosed(fd, std::chrono::seconds(20));
    close(fd);
    ASSERT_TRUE(got) << "still open";
    EXPECT_NE(got->find(c.answered), std::string::npos) << *got;
  }
}

TEST(MetricsServerListen, HostNameIsResolved) {
  asio::io_context io;
  auto s = promhttp::MetricsServer::listen(io.get_executor(), "localhost:0", [] { return std::string(); });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE((*s)->localAddr().address().is_loopback());
}

TEST(MetricsServerListen, BadOrBusyAddressIsAnError) {
  asio::io_context io;
  auto first = promhttp::MetricsServer::listen(io.get_executor(), "127.0.0.1:0", [] { return std::string(); });
  ASSERT_TRUE(first);
  auto busy = fmt::format("127.0.0.1:{}", (*first)->localAddr().port());
  for (const std::string& addr :
       {busy, std::string("nonsense"), std::string("127.0.0.1:99999"), std::string("no-such-host.invalid:9100")}) {
    SCOPED_TRACE(addr);
    EXPECT_FALSE(promhttp::MetricsServer::listen(io.get_executor(), addr, [] { return std::string(); }));
  }
}

}  // namespace
