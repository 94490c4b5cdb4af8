// The server's view of its clients, with real clients over QUIC on loopback.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace server_cases
}  // namespace coretest
