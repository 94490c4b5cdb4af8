// The tunnel client's congestion controller: made by the factory it is given,
// after each successful handshake, for the rate the server granted the
// client's uploads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "congestion/brutal.h"
#include "tunnel_fixture.h"

namespace coretest {
namespace {

// A fixed-rate sender that counts what the transport asks of it.
class CountingSender final : public congestion::CongestionControl {
 public:
  explicit CountingSender(std::uint64_t bps)
      : inner_(congestion::NewBrutalSender(static_cast<congestion::ByteCount>(bps))) {}

  std::atomic<int> rttProviders{0};
  std::atomic<int> packetsSent{0};

  bool canSend(congestion::ByteCount b) override { return inner_->canSend(b); }
  congestion::ByteCount getCongestionWindow() override { return inner_->getCongestionWindow(); }
  bool hasPacingBudget() override { return inner_->hasPacingBudget(); }
  bool inRecovery() override { return inner_->inRecovery(); }
  bool inSlowStart() override { return inner_->inSlowStart(); }
  void maybeExitSlowStart() override { inner_->maybeExitSlowStart(); }
  void onPacketAcked(congestion::PacketNumber n, congestion::ByteCount acked, congestion::ByteCount prior,
                     congestion::TimePoint t) override {
    inner_->onPacketAcked(n, acked, prior, t);
  }
  void onPacketLost(congestion::PacketNumber n, congestion::ByteCount lost, congestion::ByteCount prior) override {
    inner_->onPacketLost(n, lost, prior);
  }
  void onPacketSent(congestion::TimePoint t, congestion::ByteCount inFlight, congestion::PacketNumber n,
                    congestion::ByteCount bytes, bool retransmittable) override {
    ++packetsSent;
    inner_->onPacketSent(t, inFlight, n, bytes, retransmittable);
  }
  void onRetransmissionTimeout(bool retransmitted) override { inner_->onRetransmissionTimeout(retransmitted); }
  void setMaxDatagramSize(congestion::ByteCount size) override { inner_->setMaxDatagramSize(size); }
  void setRTTStatsProvider(std::shared_ptr<congestion::RTTStatsProvider> p) override {
    ++rttProviders;
    inner_->setRTTStatsProvider(std::move(p));
  }
  congestion::TimePoint timeUntilSend(congestion::ByteCount b) override { return inner_->timeUntilSend(b); }
  void onAppLimited() override { inner_->onAppLimited(); }
  bool batchReady() override { return inner_->batchReady(); }
  congestion::TimePoint nextBatchTime(congestion::ByteCount b) override { return inner_->nextBatchTime(b); }

 private:
  std::shared_ptr<congestion::CongestionControl> inner_;
};

// Sends chunks through the connection one at a time, each read back before
// the next; true when every byte came back as sent.
Task<bool> echoesChunks(std::shared_ptr<net::Conn> c, int chunks) {
  std::vector<std::uint8_t> out(10000), back(10000);
  for (int i = 0; i < chunks; ++i) {
    std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(i));
    if (auto w = co_await c->write(out); w.err.failed()) co_return false;
    for (std::size_t got = 0; got < back.size();) {
      auto r = co_await c->read(std::span<std::uint8_t>(back).subspan(got));
      got += r.n;
      if (r.err.failed() && got < back.size()) co_return false;
    }
    if (back != out) co_return false;
  }
  co_return true;
}

TEST(ClientController, InstalledForTheGrantedUploadRateOrNotAtAll) {
  // The client asks to send 1000000 and to receive 2000000 bytes per second;
  // the server, limited to 500000 for its downloads, grants 500000 for the
  // client's uploads: the rate of the controller that paces them.
  for (bool withFactory : {true, false}) {
    SCOPED_TRACE(withFactory ? "with a factory" : "without one");
    Loop loop;
    TunnelServer ts;
    EchoTCP echo(loop.ex());
    ServerSetup setup;
    setup.recvBPS = 500000;
    std::mutex mu;
    std::vector<std::uint64_t> rates;
    std::shared_ptr<CountingSender> made;
    auto err = loop.run([&]() -> Task<std::string> {
      if (auto e = co_await ts.start(setup); e.failed()) co_return e.text();
      auto options = clientOptions("good", 1000000, 2000000);
      if (withFactory) {
        options.congestionFactory = [&](std::uint64_t bps) {
          auto cc = std::make_shared<CountingSender>(bps);
          std::lock_guard lock(mu);
          rates.push_back(bps);
          made = cc;
          return std::shared_ptr<congestion::CongestionControl>(cc);
        };
      }
      auto client = co_await core::Client::NewClient(dialOptions(ts), std::move(options));
      if (!client) co_return client.error().text();
      auto conn = co_await (*client)->dialTCP("127.0.0.1:" + std::to_string(echo.port()));
      if (!conn) co_return conn.error().text();
      if (!co_await echoesChunks(*conn, 20)) co_return "echo differs";
      (*conn)->close();
      co_await (*client)->Close();
      co_return "";
    }());
    ASSERT_EQ(err, "");
    std::lock_guard lock(mu);
    if (!withFactory) {
      EXPECT_TRUE(rates.empty());
      continue;
    }
    EXPECT_EQ(rates, std::vector<std::uint64_t>{500000});
    ASSERT_TRUE(made);
    // In force: the transport gave it the connection's round-trip figures
    // and asked it about the packets that carried the echo.
    EXPECT_EQ(made->rttProviders.load(), 1);
    EXPECT_GT(made->packetsSent.load(), 10);
  }
}

}  // namespace
}  // namespace coretest
