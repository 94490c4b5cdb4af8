// The server's view of its clients: what its metrics say and when it reports
// a client gone, with real clients over QUIC on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <optional>

#include "tunnel_fixture.h"

namespace coretest {
namespace server_cases {
namespace {

// The value of one auth's stream gauge in the metrics text, if it is there.
std::optional<std::string> gaugeOf(const std::string& text, const std::string& auth) {
  const std::string key = std::string(core::connGaugeName) + "{auth=\"" + authLabel(auth) + "\"} ";
  auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  return text.substr(at, text.find('\n', at) - at);
}

std::string gauges(const TunnelServer& ts, const std::string& a, const std::string& b) {
  const std::string text = ts.registry.render();
  return gaugeOf(text, a).value_or("none") + " " + gaugeOf(text, b).value_or("none");
}

// Waits as eventually() does, for a condition of a type with linkage: the
// coroutine's frame keeps it.
Task<bool> eventuallyTrue(std::function<bool()> cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  co_return co_await eventually(std::move(cond), limit);
}

// The gauge counts request streams, not connections: two clients that are
// connected but idle read 0, and each relay or UDP session open counts once
// for its client until it ends. Its description says so.
TEST(ServerMetrics, TheStreamGaugeCountsOpenRequestStreamsAndSaysSo) {
  Loop loop;
  TunnelServer ts;
  EchoTCP echo(loop.ex());
  std::vector<std::string> seen;
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(); e.failed()) co_return e.text();
    auto a = co_await connect(ts, "a");
    auto b = co_await connect(ts, "b");
    if (!a || !b) co_return "a client did not connect";
    seen.push_back(gauges(ts, "a", "b"));

    const std::string to = "127.0.0.1:" + std::to_string(echo.port());
    std::vector<std::shared_ptr<net::Conn>> relays;
    for (auto* c : {&*a, &*a, &*b}) {
      auto conn = co_await (*c)->dialTCP(to);
      if (!conn) co_return conn.error().text();
      relays.push_back(*conn);
    }
    auto session = co_await (*a)->dialUDP();
    if (!session) co_return session.error().text();
    seen.push_back(gauges(ts, "a", "b"));

    for (auto& r : relays) r->close();
    (*session)->Close();
    co_await eventuallyTrue([&] { return gauges(ts, "a", "b") == "0 0"; });
    seen.push_back(gauges(ts, "a", "b"));
    co_await (*a)->Close();
    co_await (*b)->Close();
    co_return "";
  }());
  EXPECT_EQ(err, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"0 0", "3 1", "0 0"}));
  const std::string text = ts.registry.render();
  EXPECT_NE(text.find("# HELP velmoric_active_conn Request streams (proxied TCP connections and UDP sessions) open "
                      "now, by client authentication\n# TYPE velmoric_active_conn gauge\n"),
            std::string::npos)
      << text;
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it waits until the dialer gives up.
class FullBacklog {
 public:
  explicit FullBacklog(asio::any_io_executor ex) : acceptor_(ex), filler_(ex) {
    const asio::ip::tcp::endpoint at(kLoopback4.address(), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket filler_;
};

// Names whose lookups never answer until release(); the lookups end early
// when cancelled.
class HangingResolver final : public net::Resolver {
 public:
  explicit HangingResolver(asio::any_io_executor ex) : gate_(ex, 0) {}
  Task<Result<std::vector<net::IPAddr>>> lookupIPAddr(std::string host) override {
    ++waiting_;
    auto [ec] = co_await gate_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return Error::Format("lookup {}: {}", host, ec ? ec.message() : "released");
  }
  void release() { gate_.close(); }
  int waiting() const { return waiting_; }

 private:
  std::atomic<int> waiting_{0};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
};

// When a client goes while the server is still dialling or looking up the
// destination of one of its requests, nothing can take the result any more:
// the server reports the client gone at once, after the request's own
// record, rather than when the dial or lookup gives up.
TEST(ServerDisconnect, IsReportedAtOnceThoughADialOrLookupIsInProgress) {
  constexpr auto bound = std::chrono::seconds(4);  // the dialer's limit is 8 s
  Loop loop;
  FullBacklog backlog(loop.ex());
  const struct {
    const char* name;
    std::string dst;
  } cases[] = {
      {"dial that is never answered", "127.0.0.1:" + std::to_string(backlog.port())},
      {"lookup that is never answered", "hang.test:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolver = std::make_shared<HangingResolver>(loop.ex());
    setProcessResolver(resolver);
    TunnelServer ts;
    auto err = loop.run([&]() -> Task<std::string> {
      if (auto e = co_await ts.start(); e.failed()) co_return e.text();
      auto client = co_await connect(ts, "good");
      if (!client) co_return client.error().text();
      // The request waits for the server's answer, which never comes.
      asio::co_spawn(co_await asio::this_coro::executor, (*client)->dialTCP(c.dst), asio::detached);
      const bool started =
          co_await eventuallyTrue([&] { return ts.events.count("tcp request") == 1 || resolver->waiting() > 0; });
      if (!started) co_return "the server never started on the request";
      co_await sleepFor(std::chrono::milliseconds(200));  // well into the dial or lookup
      const auto left = base::Clock::now();
      co_await (*client)->Close();
      const bool reported = co_await eventuallyTrue([&] { return ts.events.count("disconnect") == 1; }, bound);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - left);
      if (reported && took <= bound) co_return "";
      // Let the server finish before it goes: the dial gives up by itself,
      // the lookup once released.
      resolver->release();
      const bool later =
          co_await eventuallyTrue([&] { return ts.events.count("disconnect") == 1; }, std::chrono::seconds(15));
      const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - left);
      co_return fmt::format("no disconnect record within {} s; {} after {} ms", bound.count(),
                            later ? "it came" : "still none", late.count());
    }());
    EXPECT_EQ(err, "");
    auto ev = ts.events.list();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.back().rfind("disconnect good ", 0), 0u) << ev.back();
    EXPECT_EQ(ev[ev.size() - 2].rfind("tcp error " + c.dst + " ", 0), 0u) << ev[ev.size() - 2];
    resolver->release();
  }
  setProcessResolver(std::make_shared<net::SystemResolver>());
}

}  // namespace
}  // namespace server_cases
}  // namespace coretest
