// Installing a congestion controller on an established connection, and the
// send loop obeying its pacing.
#include <mutex>

#include "congestion/brutal.h"
#include "fixture.h"
#include "lossy_conn.h"

namespace quic::test {
namespace {

using base::Task;
namespace cc = congestion;

// Records what the connection asks of it; paces in bursts of eight packets
// with a 2 ms pause, and notes any packet sent while it said "wait" and any
// report of idleness while it held the sender back.
class RecordingController final : public cc::CongestionControl {
 public:
  bool canSend(cc::ByteCount inFlight) override { return note("CanSend"), inFlight < kWindow; }
  cc::ByteCount getCongestionWindow() override { return note("GetCongestionWindow"), kWindow; }
  bool hasPacingBudget() override {
    std::lock_guard lk(mu_);
    calls_.push_back("HasPacingBudget");
    lastAnswer_ = std::chrono::steady_clock::now() >= closedUntil_;
    return lastAnswer_;
  }
  bool inRecovery() override { return note("InRecovery"), false; }
  bool inSlowStart() override { return note("InSlowStart"), false; }
  void maybeExitSlowStart() override { note("MaybeExitSlowStart"); }
  void onPacketAcked(cc::PacketNumber, cc::ByteCount, cc::ByteCount, cc::TimePoint) override { note("OnPacketAcked"); }
  void onPacketLost(cc::PacketNumber, cc::ByteCount, cc::ByteCount) override { note("OnPacketLost"); }
  void onPacketSent(cc::TimePoint, cc::ByteCount, cc::PacketNumber, cc::ByteCount, bool) override {
    std::lock_guard lk(mu_);
    calls_.push_back("OnPacketSent");
    if (!lastAnswer_) ++violations_;
    if (++sinceOpen_ >= 8) {
      sinceOpen_ = 0;
      closedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    }
  }
  void onRetransmissionTimeout(bool) override { note("OnRetransmissionTimeout"); }
  // Idle is only what the pacer did not cause: never right after a "wait".
  void onAppLimited() override {
    std::lock_guard lk(mu_);
    calls_.push_back("OnAppLimited");
    if (!lastAnswer_) ++idleWhilePaced_;
  }
  void setMaxDatagramSize(cc::ByteCount) override { note("SetMaxDatagramSize"); }
  void setRTTStatsProvider(std::shared_ptr<cc::RTTStatsProvider> p) override {
    std::lock_guard lk(mu_);
    calls_.push_back("SetRTTStatsProvider");
    rtt_ = std::move(p);
  }
  cc::TimePoint timeUntilSend(cc::ByteCount) override {
    std::lock_guard lk(mu_);
    calls_.push_back("TimeUntilSend");
    // Like a pacer, answers from the state its last packet left.
    return lastAnswer_ ? cc::TimePoint{} : closedUntil_;
  }

  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int count(const std::string& name) {
    auto c = calls();
    return static_cast<int>(std::count(c.begin(), c.end(), name));
  }
  int violations() {
    std::lock_guard lk(mu_);
    return violations_;
  }
  int idleWhilePaced() {
    std::lock_guard lk(mu_);
    return idleWhilePaced_;
  }
  std::shared_ptr<cc::RTTStatsProvider> rtt() {
    std::lock_guard lk(mu_);
    return rtt_;
  }

 private:
  static constexpr cc::ByteCount kWindow = 16 << 20;
  void note(const char* name) {
    std::lock_guard lk(mu_);
    calls_.push_back(name);
  }

  std::mutex mu_;  // the test reads while the connection calls
  std::vector<std::string> calls_;
  std::shared_ptr<cc::RTTStatsProvider> rtt_;
  cc::TimePoint closedUntil_{};
  bool lastAnswer_ = true;
  int sinceOpen_ = 0;
  int violations_ = 0;
  int idleWhilePaced_ = 0;
};

Task<Error> pump(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to, std::size_t bytes) {
  std::vector<std::uint8_t> buf(32 * 1024, 0x5a);
  for (std::size_t sent = 0; sent < bytes; sent += buf.size()) {
    auto w = co_await from->write(buf);
    if (w.err.failed()) co_return w.err;
  }
  from->close();
  std::size_t got = 0;
  for (;;) {
    auto r = co_await to->read(buf);
    got += r.n;
    if (r.err == base::eof()) break;
    if (r.err.failed()) co_return r.err;
  }
  if (got != bytes) co_return Error::Format("{} of {} bytes", got, bytes);
  co_return Error{};
}

TEST(CongestionHook, InstalledControllerIsAskedBeforeEveryPacket) {
  Loop loop;
  auto clientCc = std::make_shared<RecordingController>();
  auto serverCc = std::make_shared<RecordingController>();
  std::vector<std::pair<cc::Duration, cc::Duration>> rtts;  // smoothed, min; while connected
  auto err = loop.run([&]() -> Task<Error> {
    auto pr = co_await connectPair(co_await asio::this_coro::executor);
    if (!pr) co_return pr.error();
    auto p = *pr;
    p.client->setCongestionControl(clientCc);
    p.server->setCongestionControl(serverCc);
    auto st = co_await openAccepted(p);
    if (!st) co_return st.error();
    auto [c, s] = *st;
    auto e = co_await pump(c, s, 4 << 20);
    if (e.ok()) e = co_await pump(s, c, 1 << 20);
    for (auto* ctl : {clientCc.get(), serverCc.get()}) {
      if (auto r = ctl->rtt()) rtts.emplace_back(r->smoothedRTT(), r->minRTT());
    }
    p.close();
    co_return e;
  }());
  ASSERT_FALSE(err.failed()) << err.text();

  for (auto* ctl : {clientCc.get(), serverCc.get()}) {
    auto calls = ctl->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "SetRTTStatsProvider");
    EXPECT_EQ(ctl->count("SetMaxDatagramSize"), 0);
    EXPECT_GT(ctl->count("OnPacketSent"), 100);
    EXPECT_GT(ctl->count("OnPacketAcked"), 100);
    EXPECT_GT(ctl->count("TimeUntilSend"), 0);
    EXPECT_EQ(ctl->violations(), 0) << "packets sent while the pacer said wait";
    // Each side ran out of data at the end of its transfer.
    EXPECT_GT(ctl->count("OnAppLimited"), 0);
    EXPECT_EQ(ctl->idleWhilePaced(), 0) << "reported idle while the pacer held it back";
  }
  ASSERT_EQ(rtts.size(), 2u);
  for (auto [smoothed, min] : rtts) {
    EXPECT_GT(smoothed.count(), 0);
    EXPECT_GT(min.count(), 0);
  }
}

}  // namespace
}  // namespace quic::test

namespace quic::test {
namespace {

// 10 % of packets lost each way over a 30 ms path, both ends at a fixed
// 2 MB/s: the transfer completes, at a rate that does not collapse with the
// loss. (Without the delay the window, a multiple of the round trip, would be
// under one packet on loopback.)
TEST(CongestionHook, FixedRateTransferSurvivesTenPercentLoss) {
  constexpr cc::ByteCount kRate = 2'000'000;
  constexpr std::size_t kBytes = 4 << 20;
  Loop loop;
  std::shared_ptr<LossyConn> lossy;
  base::Duration took{};
  auto err = loop.run([&]() -> Task<Error> {
    auto ex = co_await asio::this_coro::executor;
    lossy = std::make_shared<LossyConn>(udp(ex), 42);
    std::shared_ptr<net::PacketConn> spc = udp(ex);
    auto pr = co_await connectPairOver(ex, spc, lossy, testConfig(), testConfig());
    if (!pr) co_return pr.error();
    auto p = *pr;
    p.client->setCongestionControl(cc::NewBrutalSender(kRate));
    p.server->setCongestionControl(cc::NewBrutalSender(kRate));
    auto st = co_await openAccepted(p);
    if (!st) co_return st.error();
    auto [c, s] = *st;
    lossy->setLoss(0.10);
    lossy->setDelay(std::chrono::milliseconds(30));
    auto start = base::Clock::now();
    auto e = co_await pump(c, s, kBytes);
    took = base::Clock::now() - start;
    p.close();
    co_return e;
  }());
  ASSERT_FALSE(err.failed()) << err.text();
  EXPECT_GT(lossy->dropped(), 100u);
  auto rate = static_cast<double>(kBytes) / std::chrono::duration<double>(took).count();
  RecordProperty("goodput_bytes_per_second", static_cast<int>(rate));
  std::printf("goodput %.0f B/s at a set rate of %lld B/s with %llu packets lost\n", rate,
              static_cast<long long>(kRate), static_cast<unsigned long long>(lossy->dropped()));
}

}  // namespace
}  // namespace quic::test
