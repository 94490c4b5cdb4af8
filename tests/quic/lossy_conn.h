// A packet connection that loses packets on purpose, in both directions.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "net/stream.h"
#include "packet_conn_wrapper.h"

namespace quic::test {

class LossyConn final : public testing_support::PacketConnWrapper {
 public:
  explicit LossyConn(std::shared_ptr<net::PacketConn> inner, std::uint64_t seed = 1)
      : PacketConnWrapper(std::move(inner)), rdRng_(seed), wrRng_(seed * 7919 + 1) {}

  // Fraction of packets lost each way: 0 keeps all, 1 loses all.
  void setLoss(double p) { loss_ = p; }
  // Loses the next n packets this side sends, whatever the loss rate.
  void dropNextWrites(int n) { dropWrites_ = n; }
  std::uint64_t dropped() const { return dropped_; }
  // Holds every packet this side sends for d before it leaves, as a long
  // path would: the writer is not held up, and the order is kept.
  void setDelay(base::Duration d) { delay_ = d; }

  base::Task<net::PacketResult> readFrom(std::span<std::uint8_t> buf) override {
    for (;;) {
      auto r = co_await inner_->readFrom(buf);
      if (r.err.failed() || !lose(rdRng_)) co_return r;
    }
  }
  base::Task<net::IOResult> writeTo(std::span<const std::uint8_t> buf, const net::Endpoint& to) override {
    if (dropWrites_ > 0) {
      --dropWrites_;
      ++dropped_;
      co_return net::IOResult{buf.size(), {}};
    }
    if (lose(wrRng_)) co_return net::IOResult{buf.size(), {}};
    const base::Duration delay = delay_;
    if (delay <= base::Duration::zero()) co_return co_await inner_->writeTo(buf, to);
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex, sendLater(inner_, std::vector<std::uint8_t>(buf.begin(), buf.end()), to, base::Clock::now() + delay),
        boost::asio::detached);
    co_return net::IOResult{buf.size(), {}};
  }

 private:
  static base::Task<void> sendLater(std::shared_ptr<net::PacketConn> inner, std::vector<std::uint8_t> pkt,
                                    net::Endpoint to, base::TimePoint at) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await inner->writeTo(pkt, to);
  }

  // One read and one write may run at once: each direction has its own
  // generator.
  bool lose(std::mt19937_64& rng) {
    double p = loss_;
    if (p <= 0) return false;
    if (p < 1 && std::uniform_real_distribution<double>(0, 1)(rng) >= p) return false;
    ++dropped_;
    return true;
  }

  std::atomic<double> loss_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<int> dropWrites_{0};
  std::atomic<base::Duration> delay_{base::Duration::zero()};
  std::mt19937_64 rdRng_, wrRng_;
};

}  // namespace quic::test
