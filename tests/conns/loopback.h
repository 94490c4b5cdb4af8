// A wrapped socket and a raw peer on 127.0.0.1, and a bounded way to run
// coroutines to completion.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "net/udp_conn.h"
#include "run_task.h"

namespace conns_test {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline Bytes counting(std::size_t n, std::uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// Waits for f without ever blocking for longer than limit.
template <class T>
T await(std::future<T>& f, std::chrono::seconds limit = 20s) {
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not finish");
  return f.get();
}

class Loopback : public testing::Test {
 protected:
  // Runs task on the test's own context until it finishes.
  template <class T>
  T run(base::Task<T> task) {
    return testing_support::runTask(ctx, std::move(task), 20s);
  }
  // Runs the test's context until f is ready.
  template <class T>
  T finish(std::future<T>& f) {
    ctx.restart();
    auto end = std::chrono::steady_clock::now() + 20s;
    while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end) ctx.run_for(20ms);
    return await(f, 0s);
  }

  std::shared_ptr<net::UDPConn> open() {
    auto r = net::listenUDP(ctx.get_executor(), net::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
  }

  // Sends raw datagrams from the peer to the wrapped socket.
  void sendRaw(const Bytes& d) {
    auto r = run(peer->writeTo(d, socket->localAddr()));
    ASSERT_FALSE(r.err.failed()) << r.err.text();
  }
  // The next raw datagram the peer receives.
  Bytes recvRaw() {
    peer->setReadDeadline(base::Clock::now() + 10s);
    Bytes b(70000);
    auto r = run(peer->readFrom(b));
    if (r.err.failed()) throw std::runtime_error(r.err.text());
    b.resize(r.n);
    return b;
  }

  asio::io_context ctx;
  std::shared_ptr<net::UDPConn> socket = open();
  std::shared_ptr<net::UDPConn> peer = open();
};

}  // namespace conns_test
