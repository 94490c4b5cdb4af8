/*
 * Tests BrutalSender, whose congestion window and pacing rate come from a target byte rate, the
 * round-trip time and the share of recent packets that were acknowledged rather than lost. Harness
 * holds the controller, a clock it reads through a lambda and FakeRTTStats whose latest and
 * smoothed values each test sets. Acknowledgements and losses are counted in one-second slots, and
 * the table cases pin which seconds still count. Further tests cover canSend, pacing that follows
 * the ack rate, the maximum datagram size reaching the pacer, credit for a late versus an idle
 * sender, and calls that must leave the window unchanged.
 */
#include "congestion/brutal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace congestion {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Only latest and smoothed are settable; minRTT mirrors latest, and every other value is zero.
class FakeRTTStats final : public RTTStatsProvider {
 public:
  Duration latest{};
  Duration smoothed{};

  void ExpireSmoothedMetrics() override {}
  Duration latestRTT() const override { return latest; }
  Duration MaxAckDelay() const override { return {}; }
  Duration MeanDeviation() const override { return {}; }
  Duration minRTT() const override { return latest; }
  void OnConnectionMigration() override {}
  Duration PTO(bool) const override { return {}; }
  void SetInitialRTT(Duration) override {}
  void SetMaxAckDelay(Duration) override {}
  Duration smoothedRTT() const override { return smoothed; }
  void UpdateRTT(Duration, Duration, TimePoint) override {}
};

// Instants inside second s of the clock.
TimePoint inSecond(std::int64_t s, Duration within = milliseconds(500)) { return TimePoint{} + seconds(s) + within; }

enum class Kind { ack, loss };

struct Events {
  Kind kind;
  std::int64_t second;
  int n;
};

// A controller on a clock and round-trip statistics the test sets.
struct Harness {
  // Members are declared clock, rtt, sender, so both exist before the sender is built. The clock
  // lambda reads the member at each call, so assigning clock moves the controller's time.
  explicit Harness(ByteCount bps) : sender(bps, [this] { return clock; }) { sender.setRTTStatsProvider(rtt); }

  // Acknowledgements carry their own time; losses are dated by the clock.
  void apply(const Events& e) {
    // Each event sends e.n packets of 1252 bytes. An ack carries 300 ms into its second, while a
    // loss first moves the clock to 700 ms into that second, since losses are dated by the clock.
    for (int i = 0; i < e.n; ++i) {
      if (e.kind == Kind::ack) {
        sender.onPacketAcked(i, 1252, 50'000, inSecond(e.second, milliseconds(300)));
      } else {
        clock = inSecond(e.second, milliseconds(700));
        sender.onPacketLost(i, 1252, 50'000);
      }
    }
  }

  // Second 1000 keeps every test instant well away from the zero time point.
  TimePoint clock = inSecond(1000);
  std::shared_ptr<FakeRTTStats> rtt = std::make_shared<FakeRTTStats>();
  BrutalSender sender;
};

struct WindowCase {
  std::string name;
  ByteCount bps;
  Duration latest;
  Duration smoothed;
  std::vector<Events> events;
  ByteCount want;
};

class WindowTable : public testing::TestWithParam<WindowCase> {};

// Events are applied in the order listed, after both round-trip values are set.
TEST_P(WindowTable, Window) {
  const WindowCase& c = GetParam();
  Harness h(c.bps);
  h.rtt->latest = c.latest;
  h.rtt->smoothed = c.smoothed;
  for (const Events& e : c.events) h.apply(e);
  EXPECT_EQ(h.sender.getCongestionWindow(), c.want);
}

constexpr Duration ms100 = milliseconds(100);

// With 1 MB/s and 100 ms the window is 1e6 × 0.1 × 1.5 = 150,000, using the larger of latest and
// smoothed (120 ms gives 180,000). Without a sample it is 10240 whatever the rate or losses. Once
// at least 50 events fall in the last four seconds it is divided by the ack ratio: 90 of 100 gives
// 166,666, 95 gives 157,894, and anything below 0.8 is held at 0.8, giving 187,500. Seconds share
// a slot modulo four, -1 with 3, so a slot four seconds older is reset rather than added.
INSTANTIATE_TEST_SUITE_P(
    BrutalSender, WindowTable,
    testing::Values(
        WindowCase{"NoSampleGivesFallback", 1'000'000, {}, {}, {}, 10240},
        WindowCase{"NoSampleIgnoresLoss", 1'000'000, {}, {}, {{Kind::loss, 10, 60}}, 10240},
        WindowCase{"LossFree", 1'000'000, ms100, ms100, {}, 150'000},
        WindowCase{"LatestLargerThanSmoothed", 1'000'000, milliseconds(120), milliseconds(80), {}, 180'000},
        WindowCase{"SmoothedLargerThanLatest", 1'000'000, milliseconds(80), milliseconds(120), {}, 180'000},
        WindowCase{"WholeAndFractionalSeconds", 1'000'000, milliseconds(1500), {}, {}, 2'250'000},
        WindowCase{"ZeroRateWithSample", 0, ms100, ms100, {}, 0},
        WindowCase{"ZeroRateWithoutSample", 0, {}, {}, {}, 10240},
        WindowCase{"FewerThanFiftyEventsSayNothing",
                   1'000'000,
                   ms100,
                   ms100,
                   {{Kind::ack, 10, 30}, {Kind::loss, 10, 10}},
                   150'000},
        WindowCase{"NinetyPercentAcked", 1'000'000, ms100, ms100, {{Kind::ack, 10, 90}, {Kind::loss, 10, 10}}, 166'666},
        WindowCase{
            "NinetyFivePercentAcked", 1'000'000, ms100, ms100, {{Kind::ack, 10, 95}, {Kind::loss, 10, 5}}, 157'894},
        WindowCase{
            "SixtyPercentRaisedToFloor", 1'000'000, ms100, ms100, {{Kind::ack, 10, 60}, {Kind::loss, 10, 40}}, 187'500},
        WindowCase{"OnlyLossesStopAtFloor", 1'000'000, ms100, ms100, {{Kind::loss, 10, 50}}, 187'500},
        WindowCase{
            "LastFourSecondsCount", 1'000'000, ms100, ms100, {{Kind::loss, 10, 49}, {Kind::ack, 13, 1}}, 187'500},
        WindowCase{
            "OlderSecondsAreIgnored", 1'000'000, ms100, ms100, {{Kind::loss, 10, 49}, {Kind::ack, 15, 1}}, 150'000},
        WindowCase{"FourSecondsLaterResetsTheSlot",
                   1'000'000,
                   ms100,
                   ms100,
                   {{Kind::loss, 10, 49}, {Kind::ack, 14, 1}},
                   150'000},
        WindowCase{"NegativeSecondsShareTheirSlot",
                   1'000'000,
                   ms100,
                   ms100,
                   {{Kind::loss, -1, 49}, {Kind::ack, 3, 1}},
                   150'000},
        WindowCase{"NegativeSecondsCount", 1'000'000, ms100, ms100, {{Kind::loss, -1, 49}, {Kind::ack, 2, 1}}, 187'500},
        WindowCase{
            "RecoveryAfterQuietPeriod", 1'000'000, ms100, ms100, {{Kind::loss, 10, 60}, {Kind::ack, 20, 49}}, 150'000}),
    [](const testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// The window is 10240 without a sample and 150,000 at 100 ms; canSend is true only strictly below
// it.
TEST(BrutalSender, CanSendBelowTheWindowOnly) {
  Harness h(1'000'000);
  EXPECT_TRUE(h.sender.canSend(10239));
  EXPECT_FALSE(h.sender.canSend(10240));
  h.rtt->latest = ms100;
  EXPECT_TRUE(h.sender.canSend(149'999));
  EXPECT_FALSE(h.sender.canSend(150'000));
}

// An acknowledgement belongs to the second of its event time, a loss to the
// second in which it is declared: here they meet only when those agree.
TEST(BrutalSender, LossIsDatedByTheClock) {
  // 49 losses plus one ack reach the 50-event threshold only if the ack lands in a second whose
  // slot still holds the losses: second 1000 does, while second 1005 overwrites the slot and
  // leaves one event.
  for (auto [ackSecond, want] : {std::pair{1000, 187'500}, std::pair{1005, 150'000}}) {
    Harness h(1'000'000);
    h.rtt->latest = ms100;
    h.clock = inSecond(1000);
    for (int i = 0; i < 49; ++i) h.sender.onPacketLost(i, 1252, 0);
    h.sender.onPacketAcked(100, 1252, 0, inSecond(ackSecond));
    EXPECT_EQ(h.sender.getCongestionWindow(), want) << "ack in second " << ackSecond;
  }
}

// The pacing rate is the target divided by the ack rate: 1.25 MB/s at the floor.
TEST(BrutalSender, PacingFollowsTheAckRate) {
  // At 1 MB/s the first burst is 10 × 1252 = 12520 bytes; once it is spent, one packet takes 1252
  // / 1e6 s = 1.252 ms to earn. After 1.0016 ms only 1001 bytes are earned, so there is no budget
  // yet.
  Harness h(1'000'000);
  const TimePoint sent = inSecond(2000);
  h.sender.onPacketSent(sent, 12520, 1, 12520, true);
  EXPECT_EQ(h.sender.timeUntilSend(0) - sent, nanoseconds(1'252'000));
  // The send loop comes back for two packets at this rate, not for each.
  EXPECT_EQ(h.sender.nextBatchTime(0) - sent, nanoseconds(2'504'000));
  h.clock = sent + nanoseconds(1'001'600);
  EXPECT_FALSE(h.sender.hasPacingBudget());

  // Sixty losses drop the ack ratio below the floor, so the pacing rate becomes 1e6 / 0.8 = 1.25e6
  // B/s and one packet takes 1.0016 ms, a batch of two 2.0032 ms.
  h.apply({Kind::loss, 2000, 60});
  EXPECT_EQ(h.sender.timeUntilSend(0) - sent, nanoseconds(1'001'600));
  h.clock = sent + nanoseconds(1'001'600);
  EXPECT_TRUE(h.sender.hasPacingBudget());
  EXPECT_FALSE(h.sender.batchReady());
  h.clock = sent + nanoseconds(2'003'200);
  EXPECT_TRUE(h.sender.batchReady());
}

// Leaving 1300 bytes unspent covers a 1252-byte packet, so sending is possible now. Raising the
// size to 1400 needs 100 more bytes, 100 µs at this rate, while the reported wait is the 1 ms
// floor.
TEST(BrutalSender, MaxDatagramSizeReachesThePacer) {
  Harness h(1'000'000);
  h.clock = inSecond(2000);
  h.sender.onPacketSent(h.clock, 0, 1, 12520 - 1300, true);
  EXPECT_TRUE(h.sender.hasPacingBudget());
  EXPECT_EQ(h.sender.timeUntilSend(0), TimePoint{});

  h.sender.setMaxDatagramSize(1400);
  EXPECT_FALSE(h.sender.hasPacingBudget());
  EXPECT_EQ(h.sender.timeUntilSend(0), h.clock + milliseconds(1));
  h.clock += nanoseconds(100'000);
  EXPECT_TRUE(h.sender.hasPacingBudget());
}

// 5 ms after an emptied bucket, 300 KB go out at once for a paced sender
// whose timer fired late, only a 200 KB burst for one that had nothing to send.
TEST(BrutalSender, AppLimitedSenderBanksNoCredit) {
  // At 100 MB/s a burst is 2 ms, 200,000 bytes. A late sender earns all 5 ms, 500,000, and keeps
  // 200,000 after sending 300,000; an app-limited one earns only a burst, so the same send leaves
  // nothing.
  for (bool idle : {false, true}) {
    Harness h(100'000'000);
    const TimePoint sent = inSecond(2000);
    h.sender.onPacketSent(sent, 0, 1, 200'000, true);
    if (idle) h.sender.onAppLimited();
    h.clock = sent + milliseconds(5);
    h.sender.onPacketSent(h.clock, 0, 2, 300'000, true);
    EXPECT_EQ(h.sender.hasPacingBudget(), !idle) << (idle ? "idle" : "late");
  }
}

TEST(BrutalSender, NeverInSlowStartOrRecovery) {
  Harness h(1'000'000);
  h.rtt->latest = ms100;
  h.sender.onPacketSent(inSecond(10), 12520, 1, 12520, true);
  h.apply({Kind::loss, 10, 100});
  const ByteCount window = h.sender.getCongestionWindow();
  const TimePoint next = h.sender.timeUntilSend(0);

  // Both calls must leave the window and the next send time exactly as the sends and losses made
  // them.
  h.sender.maybeExitSlowStart();
  h.sender.onRetransmissionTimeout(true);
  EXPECT_FALSE(h.sender.inSlowStart());
  EXPECT_FALSE(h.sender.inRecovery());
  EXPECT_EQ(h.sender.getCongestionWindow(), window);
  EXPECT_EQ(h.sender.timeUntilSend(0), next);
}

// A sender built by NewBrutalSender with a fresh RTT provider has no sample, so it shows the 10240
// fallback and may send a full burst at once.
TEST(BrutalSender, NewSenderStartsWithAFullBurst) {
  auto sender = NewBrutalSender(1'000'000);
  sender->setRTTStatsProvider(std::make_shared<FakeRTTStats>());
  EXPECT_EQ(sender->getCongestionWindow(), 10240);
  EXPECT_TRUE(sender->hasPacingBudget());
  EXPECT_EQ(sender->timeUntilSend(0), TimePoint{});
}

}  // namespace
}  // namespace congestion
