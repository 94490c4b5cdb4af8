// The packet reader of a plain UDP socket whose context one thread runs: it
// takes the socket out of the reactor and, while packets stream in, drains it
// after pauses during which the socket is not watched. Every packet of a
// burst larger than one batch (single datagrams, and segmented sends that
// reach it coalesced) must come out whole, and a packet that arrives after a
// burst, once the reader has gone back to waiting, must be read rather than
// left in the socket.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "base/context_pool.h"
#include "quic/packet_reader.h"
#include "quic/send_batch.h"

namespace quic::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Packet i says i in its first four bytes; its size varies with i, so a
// packet cut short or merged with the next shows.
std::size_t sizeOfPacket(std::uint32_t i) { return 600 + (i * 37) % 700; }

std::vector<std::uint8_t> packet(std::uint32_t i, std::size_t size) {
  std::vector<std::uint8_t> p(size, static_cast<std::uint8_t>(i));
  std::memcpy(p.data(), &i, sizeof i);
  return p;
}

class ReaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = net::listenUDP(pool_.context(0).get_executor(), net::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(c);
    conn_ = *c;
    to_ = conn_->localAddr();
    sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender_, 0);
    reader_ = std::make_unique<detail::PacketReader>(conn_);
    detail::PacketReader::Sink sink = [this](std::span<const std::uint8_t> pkt, const net::Endpoint&) {
      std::uint32_t i = UINT32_MAX;
      if (pkt.size() >= sizeof i) std::memcpy(&i, pkt.data(), sizeof i);
      std::lock_guard lock(m_);
      seen_[i].push_back(pkt.size());
      ++count_;
      cv_.notify_all();
    };
    done_ = asio::co_spawn(pool_.context(0), readAll(reader_.get(), std::move(sink)), asio::use_future);
  }

  void TearDown() override {
    if (reader_) reader_->wake();
    if (done_.valid()) {
      ASSERT_EQ(done_.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(done_.get().text(), "");
    }
    if (conn_) conn_->close();
    if (sender_ >= 0) ::close(sender_);
  }

  static base::Task<base::Error> readAll(detail::PacketReader* r, detail::PacketReader::Sink sink) {
    for (;;) {
      auto err = co_await r->readSome(sink);
      if (r->woken()) co_return base::Error{};
      if (err.failed()) co_return err;
    }
  }

  void sendOne(std::uint32_t i) {
    auto p = packet(i, sizeOfPacket(i));
    ASSERT_EQ(::sendto(sender_, p.data(), p.size(), 0, to_.data(), to_.size()), static_cast<ssize_t>(p.size()));
  }

  // n packets of one size in one segmented send, as a connection sends them.
  void sendSegmented(std::uint32_t first, std::uint32_t n, std::size_t size) {
    detail::SendBatch batch(sender_);
    for (std::uint32_t i = first; i < first + n; ++i) {
      auto p = packet(i, size);
      batch.add(p, to_);
    }
    ASSERT_TRUE(batch.flush());
    batch.clear();
  }

  bool waitForCount(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 20s, [&] { return count_ >= n; });
  }

  base::ContextPool pool_{1};  // outlives everything on it
  std::shared_ptr<net::UDPConn> conn_;
  net::Endpoint to_;
  int sender_ = -1;
  std::unique_ptr<detail::PacketReader> reader_;
  std::future<base::Error> done_;

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint32_t, std::vector<std::size_t>> seen_;  // index -> sizes it came with
  std::size_t count_ = 0;
};

TEST_F(ReaderFixture, BurstsAndTheStragglerAfterEachArriveWhole) {
  // Each round: a burst of more datagrams than one read takes, then, once
  // the burst is in, one packet on its own while the reader waits again.
  constexpr std::uint32_t singles = 70, segmentedSends = 4, perSend = 10, segmentSize = 1100;
  std::uint32_t next = 0;
  std::map<std::uint32_t, std::size_t> want;
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t k = 0; k < singles; ++k, ++next) {
      sendOne(next);
      want[next] = sizeOfPacket(next);
    }
    for (std::uint32_t k = 0; k < segmentedSends; ++k, next += perSend) {
      sendSegmented(next, perSend, segmentSize);
      for (std::uint32_t i = next; i < next + perSend; ++i) want[i] = segmentSize;
    }
    ASSERT_TRUE(waitForCount(want.size())) << "round " << round << ": " << count_ << " of " << want.size();
    sendOne(next);
    want[next] = sizeOfPacket(next);
    ++next;
    ASSERT_TRUE(waitForCount(want.size())) << "round " << round << ": the packet after the burst stayed unread";
  }
  std::lock_guard lock(m_);
  EXPECT_EQ(count_, want.size());
  for (const auto& [i, size] : want) {
    EXPECT_EQ(seen_[i], std::vector<std::size_t>{size}) << "packet " << i;
  }
}

}  // namespace
}  // namespace quic::test
