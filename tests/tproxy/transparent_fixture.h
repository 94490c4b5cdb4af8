// The proxy's side of a diverted network for one test: a runner whose
// threads live in the proxy's namespace, the local services the tunnel
// stand-in maps every destination to, and the callbacks' record.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <optional>
#include <string>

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
    const std::string web = "127.0.0.1:" + std::to_string(startHttpServer(*io, "served by the far side"));
    const std::string echo = "127.0.0.1:" + std::to_string(startUdpEcho(*io));
    tunnel = std::make_shared<MappedTunnel>(web, echo);
    port = freePort();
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

  template <class T>
  void serve(std::shared_ptr<T> listener) {
    boost::asio::co_spawn(
        io->context(),
        [listener, log = serveLog]() -> base::Task<void> {
          base::Error err = co_await listener->ListenAndServe();
          log->add(err.text());
        },
        boost::asio::detached);
  }

  // Declared in the order that removes the namespaces last.
  std::optional<DivertedNetwork> net;
  std::shared_ptr<MappedTunnel> tunnel;
  std::optional<IoRunner> io;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<EventLog> serveLog = std::make_shared<EventLog>();
  std::uint16_t port = 0;
};

}  // namespace testing_support
