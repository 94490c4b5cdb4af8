/*
 * Checks the metrics HTTP server end to end with curl. The fixture listens on an OS-chosen
 * loopback port with a callback that counts scrapes and returns one fixed line. It spawns serve()
 * on the context and runs that context on its own thread for at most 60 s, while each test sends
 * requests from outside. TearDown closes the server before joining, so that the run has no work
 * left and returns.
 */
#include "promhttp/metrics_server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <thread>

#include "gtest/gtest.h"

namespace {

namespace asio = boost::asio;

// The output of a shell command (curl here), run while the server's context
// runs on a thread of its own.
std::string run(const std::string& cmd) {
  std::string out;
  // Only curl's standard output is captured; with -sS its error messages go to the test's stderr,
  // so a failed request shows up as output missing the expected text.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback runs on the server's thread while the test reads the count, hence the atomic
    // counter.
    auto s = cmd::MetricsServer::listen(io_.get_executor(), "127.0.0.1:0", [this] {
      ++scrapes_;
      return std::string("velmoric_active_conn{auth=\"ab\"} 1\n");
    });
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
    done_ = asio::co_spawn(io_, server_->serve(), asio::use_future);
    // The 60 s bound ends the thread even if closing never finishes serve(), so the join cannot
    // hang for ever.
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
  std::shared_ptr<cmd::MetricsServer> server_;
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
    // -g stops curl treating the brackets in the query as a glob. -w prints the status and content
    // type, and the body follows from a file named after the shell's pid.
    auto out = run("curl -sS -g --max-time 20 -w '%{http_code} %{content_type}\\n' -o /tmp/velmoric-metrics-body.$$ '" +
                   url(c.path) + "' && cat /tmp/velmoric-metrics-body.$$; rm -f /tmp/velmoric-metrics-body.$$");
    EXPECT_EQ(out, c.want);
  }
  // Only the two /metrics requests reach the callback: the query string is ignored, but a trailing
  // slash gives not found.
  EXPECT_EQ(scrapes_.load(), 2);
}

TEST_F(MetricsServerTest, KeepAliveConnectionServesSeveralScrapes) {
  // One curl run with three URLs on the same host can reuse one connection, and the 404 body for
  // /x follows the two scrapes.
  auto out = run("curl -sS --max-time 20 '" + url("/metrics") + "' '" + url("/metrics") + "' '" + url("/x") + "'");
  EXPECT_EQ(out, "velmoric_active_conn{auth=\"ab\"} 1\nvelmoric_active_conn{auth=\"ab\"} 1\n404 page not found\n");
  EXPECT_EQ(scrapes_.load(), 2);
}

TEST(MetricsServerListen, HostNameIsResolved) {
  asio::io_context io;
  auto s = cmd::MetricsServer::listen(io.get_executor(), "localhost:0", [] { return std::string(); });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE((*s)->localAddr().address().is_loopback());
}

TEST(MetricsServerListen, BadOrBusyAddressIsAnError) {
  asio::io_context io;
  auto first = cmd::MetricsServer::listen(io.get_executor(), "127.0.0.1:0", [] { return std::string(); });
  ASSERT_TRUE(first);
  auto busy = fmt::format("127.0.0.1:{}", (*first)->localAddr().port());
  for (const std::string& addr :
       {busy, std::string("nonsense"), std::string("127.0.0.1:99999"), std::string("no-such-host.invalid:9100")}) {
    SCOPED_TRACE(addr);
    EXPECT_FALSE(cmd::MetricsServer::listen(io.get_executor(), addr, [] { return std::string(); }));
  }
}

}  // namespace
