// The proxy's side of a diverted network for one test: a runner whose
// threads live in the proxy's namespace, the local services the tunnel
// stand-in maps every destination to, and the callbacks' record.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diverted_network.h"
#include "mapped_tunnel.h"

namespace testing_support {

inline std::string describe(const base::Error& e) {
  if (e == base::eof()) return "EOF";
  if (base::isTimeout(e)) return "timeout";
  return e.text();
}

class TransparentTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and the packet filter need root";
    net.emplace();
    ASSERT_TRUE(net->ok());
    InNamespace ns(net->proxyNS());
    ASSERT_TRUE(ns.entered);
    io.emplace();
    const std::string web = "127.0.0.1:" + std::to_string(startHTTPServer(*io, "served by the far side"));
    const std::string echo = "127.0.0.1:" + std::to_string(startUDPEcho(*io));
    tunnel = std::make_shared<MappedTunnel>(web, echo);
    port = freePort();
  }

  // The listener owns the tasks serving its sessions; they hold the listener
  // too, so only its stop() ends them before the context goes away.
  void TearDown() override {
    if (stopListener) stopListener();
  }

  // Callbacks that record "conn SRC DST" and "end SRC DST REASON".
  auto onConn() {
    return [log = log](const net::Endpoint& s, const net::Endpoint& d) {
      log->add("conn " + net::toString(s) + " " + net::toString(d));
    };
  }
  auto onError() {
    return [log = log](const net::Endpoint& s, const net::Endpoint& d, const base::Error& e) {
      log->add("end " + net::toString(s) + " " + net::toString(d) + " " + describe(e));
    };
  }

  // Fetches url from the application's namespace, expects the far side's
  // page and the tunnel asked for dialed, and the two callback events of a
  // connection from src (an address prefix) to dst. The log is cleared first.
  void expectFetchThroughTunnel(const std::string& url, const std::string& dialed, const std::string& src,
                                const std::string& dst) {
    log->clear();
    auto r = net->inApp("curl -sS -g --max-time 20 " + url);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "served by the far side");
    const auto dialedAll = tunnel->tcpDialed();
    ASSERT_FALSE(dialedAll.empty());
    EXPECT_EQ(dialedAll.back(), dialed);
    ASSERT_TRUE(log->waitForCount(2));
    auto ev = log->events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].rfind("conn " + src, 0), 0u) << ev[0];
    EXPECT_NE(ev[0].find(" " + dst), std::string::npos) << ev[0];
  }

  // Each URL, fetched from the application's namespace, finds its connection
  // closed before the tunnel or the callbacks hear of it.
  void expectClosedUnheard(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
      SCOPED_TRACE(url);
      auto r = net->inApp("curl -sS -g --max-time 20 " + url);
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(tunnel->tcpDialed().empty()) << testing::PrintToString(tunnel->tcpDialed());
    EXPECT_TRUE(log->events().empty()) << testing::PrintToString(log->events());
  }

  template <class T>
  void serve(std::shared_ptr<T> listener) {
    stopListener = [listener] { listener->stop(); };
    boost::asio::co_spawn(
        io->context(),
        [listener, log = serveLog]() -> base::Task<void> {
          base::Error err = co_await listener->listenAndServe();
          log->add(err.text());
        },
        boost::asio::detached);
  }

  // Declared in the order that removes the namespaces last.
  std::optional<DivertedNetwork> net;
  std::shared_ptr<MappedTunnel> tunnel;
  std::optional<IORunner> io;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<EventLog> serveLog = std::make_shared<EventLog>();
  std::uint16_t port = 0;
  std::function<void()> stopListener;
};

}  // namespace testing_support
