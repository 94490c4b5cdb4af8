// Installing a congestion controller on an established connection, and the
// send loop obeying its pacing.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <mutex>

#include "base/serialised.h"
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

// Writes bytes on from and closes it while to is read to the end. Returns the
// receiving rate in bytes per second from the moment skip bytes had arrived
// to the last byte, so that the connection's start does not count.
Task<Result<double>> timedTransfer(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to, std::size_t bytes,
                                   std::size_t skip) {
  using namespace asio::experimental::awaitable_operators;
  auto write = [](std::shared_ptr<Stream> s, std::size_t bytes) -> Task<Error> {
    std::vector<std::uint8_t> buf(32 * 1024, 0x5a);
    for (std::size_t sent = 0; sent < bytes; sent += buf.size()) {
      auto w = co_await s->write(buf);
      if (w.err.failed()) co_return w.err;
    }
    co_return s->close();
  };
  auto read = [](std::shared_ptr<Stream> s, std::size_t bytes, std::size_t skip) -> Task<Result<double>> {
    std::vector<std::uint8_t> buf(32 * 1024);
    std::size_t got = 0;
    std::size_t from = 0;
    base::TimePoint start{};
    for (;;) {
      auto r = co_await s->read(buf);
      got += r.n;
      if (start == base::TimePoint{} && got >= skip) {
        start = base::Clock::now();
        from = got;
      }
      if (r.err == base::eof()) break;
      if (r.err.failed()) co_return r.err;
    }
    if (got != bytes) co_return Error::Format("{} of {} bytes", got, bytes);
    const double seconds = std::chrono::duration<double>(base::Clock::now() - start).count();
    co_return static_cast<double>(got - from) / seconds;
  };
  auto [werr, rate] = co_await base::serialised(write(from, bytes) && read(to, bytes, skip));
  if (werr.failed()) co_return werr;
  co_return rate;
}

// 10 % of packets lost each way over a 30 ms path, both ends at a fixed
// 2 MB/s: the transfer completes, and its goodput stays near the set rate
// rather than collapsing with the loss or overshooting it. The bounds are
// wide, the lower one the more since a starved machine (late timers, slow
// sanitised code) only slows the transfer down: 0.33 of the rate was seen
// with two test programs beside a busy loop on every core. A controller that
// paced at ten times its rate, or mistook bits for bytes, falls outside.
// (Without the delay the window, a multiple of the round trip, would be
// under one packet on loopback.)
TEST(CongestionHook, FixedRateTransferKeepsItsRateThroughTenPercentLoss) {
  constexpr cc::ByteCount kRate = 2'000'000;
  constexpr std::size_t kBytes = 8 << 20;
  // Before the first round-trip sample the window is small; the rate is
  // measured after that.
  constexpr std::size_t kSkip = 1 << 20;
  Loop loop;
  std::shared_ptr<LossyConn> lossy;
  double rate = 0;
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
    auto r = co_await timedTransfer(c, s, kBytes, kSkip);
    p.close();
    if (!r) co_return r.error();
    rate = *r;
    co_return Error{};
  }());
  ASSERT_FALSE(err.failed()) << err.text();
  EXPECT_GT(lossy->dropped(), 100u);
  RecordProperty("goodput_bytes_per_second", static_cast<int>(rate));
  std::printf("goodput %.0f B/s at a set rate of %lld B/s with %llu packets lost\n", rate,
              static_cast<long long>(kRate), static_cast<unsigned long long>(lossy->dropped()));
  EXPECT_GE(rate, 0.25 * kRate) << "goodput in B/s";
  EXPECT_LE(rate, 1.5 * kRate) << "goodput in B/s";
}

}  // namespace
}  // namespace quic::test
