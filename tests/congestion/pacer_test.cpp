#include "congestion/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace congestion {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Any instant but the zero time point, which the pacer reads as "never sent".
const TimePoint T = TimePoint{} + std::chrono::seconds(1000);

struct Send {
  Duration at;  // after T
  ByteCount size;
  bool thenIdle = false;  // the sender then ran out of data (appLimited)
};

struct PacerCase {
  std::string name;
  ByteCount bandwidth;
  ByteCount maxDatagramSize;  // 0: leave the default
  std::vector<Send> sends;
  Duration queryAt;
  ByteCount wantBudget;
  std::optional<Duration> wantNextSend;  // full packet, after T; nullopt: now
  std::optional<Duration> wantBatch;     // after T; nullopt: now
};

void PrintTo(const PacerCase& c, std::ostream* os) { *os << c.name; }

class PacerTable : public testing::TestWithParam<PacerCase> {};

TEST_P(PacerTable, BudgetAndNextSend) {
  const PacerCase& c = GetParam();
  Pacer p = newPacer([&] { return c.bandwidth; });
  if (c.maxDatagramSize != 0) p.setMaxDatagramSize(c.maxDatagramSize);
  for (const Send& s : c.sends) {
    p.sentPacket(T + s.at, s.size);
    if (s.thenIdle) p.appLimited();
  }

  EXPECT_EQ(p.Budget(T + c.queryAt), c.wantBudget);
  auto expectAt = [](TimePoint got, std::optional<Duration> want, const char* what) {
    if (want) {
      EXPECT_EQ(got - T, *want) << what;
    } else {
      EXPECT_EQ(got, TimePoint{}) << what;
    }
  };
  expectAt(p.timeUntilSend(), c.wantNextSend, "timeUntilSend");
  expectAt(p.batchTime(), c.wantBatch, "batchTime");
}

// 50 Mbit/s: a batch of 2 ms is ten packets, the whole burst.
constexpr ByteCount fiftyMbit = 6'250'000;

INSTANTIATE_TEST_SUITE_P(
    Pacer, PacerTable,
    testing::Values(
        PacerCase{"BurstIsTenPacketsAtLowRate", 1'000'000, 0, {}, {}, 12520, std::nullopt, std::nullopt},
        PacerCase{"BurstIsTwoMillisecondsAtHighRate", 100'000'000, 0, {}, {}, 200'000, std::nullopt, std::nullopt},
        PacerCase{
            "FirstPacketSpendsAWholeBurst", 100'000'000, 0, {{{}, 100'000}}, {}, 100'000, std::nullopt, std::nullopt},
        PacerCase{"PartlySpentBudgetStillSends", 1'000'000, 0, {{{}, 10'000}}, {}, 2520, std::nullopt, std::nullopt},
        // Two packets' worth of 2 ms at this rate: the sender comes back for
        // both, not for each.
        PacerCase{"EmptyBudgetWaitsForABatch",
                  1'000'000,
                  0,
                  {{{}, 12520}},
                  milliseconds(5),
                  5000,
                  nanoseconds(1'252'000),
                  nanoseconds(2'504'000)},
        PacerCase{"BatchAtFiftyMegabitIsTheBurst",
                  fiftyMbit,
                  0,
                  {{{}, 12520}},
                  nanoseconds(2'003'200),
                  12520,
                  milliseconds(1),
                  nanoseconds(2'003'200)},
        PacerCase{
            "BatchAtHighRateIsTheBurst", 100'000'000, 0, {{{}, 200'000}}, {}, 0, milliseconds(1), milliseconds(2)},
        PacerCase{
            "LeftoverShortensTheWait", 1'000'000, 0, {{{}, 11'520}}, {}, 1000, milliseconds(1), nanoseconds(1'504'000)},
        PacerCase{"WaitIsRoundedUp", 700'000, 0, {{{}, 12520}}, {}, 0, nanoseconds(1'788'572), nanoseconds(3'577'143)},
        PacerCase{
            "WaitHasAFloorOfOneMillisecond", 600'000, 0, {{{}, 11'520}}, {}, 1000, milliseconds(1), milliseconds(1)},
        PacerCase{"OversizedPacketCarriesNoDebt",
                  1'000'000,
                  0,
                  {{{}, 12520}, {milliseconds(5), 6000}},
                  milliseconds(6),
                  1000,
                  milliseconds(5) + nanoseconds(1'252'000),
                  milliseconds(5) + nanoseconds(2'504'000)},
        PacerCase{"LargerPacketsRaiseTheBurstFloor", 1'000'000, 1400, {}, {}, 14'000, std::nullopt, std::nullopt},
        PacerCase{"LargerPacketsMakeLargerBatches",
                  1'000'000,
                  1400,
                  {{{}, 14'000}},
                  milliseconds(1),
                  1000,
                  nanoseconds(1'400'000),
                  nanoseconds(2'800'000)},
        PacerCase{"BudgetBelowLargerPacketWaits",
                  1'000'000,
                  1400,
                  {{{}, 12'700}},
                  {},
                  1300,
                  milliseconds(1),
                  nanoseconds(1'500'000)},
        PacerCase{"IdleHourEarnsOnlyABurst",
                  125'000'000,
                  0,
                  {{{}, 250'000}},
                  hours(1),
                  250'000,
                  milliseconds(1),
                  milliseconds(2)},
        PacerCase{"IdleCenturyDoesNotOverflow",
                  125'000'000,
                  0,
                  {{{}, 250'000}},
                  hours(24 * 365 * 100),
                  250'000,
                  milliseconds(1),
                  milliseconds(2)},
        PacerCase{
            "ZeroRateEarnsNothingAfterFirstBurst", 0, 0, {{{}, 12520}}, hours(1), 0, milliseconds(1), milliseconds(1)},
        PacerCase{"ClockSteppingBackEarnsNothing",
                  1'000'000,
                  0,
                  {{{}, 10'000}},
                  -milliseconds(5),
                  2520,
                  std::nullopt,
                  std::nullopt},
        // Asked to come back at T + 2 ms, the sender's timer fired 3 ms late:
        // all 5 ms are credited, not just a 2 ms burst.
        PacerCase{"LateWakeUpEarnsTheTimeThatPassed",
                  100'000'000,
                  0,
                  {{{}, 200'000}},
                  milliseconds(5),
                  500'000,
                  milliseconds(1),
                  milliseconds(2)},
        PacerCase{"LateCreditIsSpentNotCutBack",
                  100'000'000,
                  0,
                  {{{}, 200'000}, {milliseconds(5), 100'000}},
                  milliseconds(5),
                  400'000,
                  std::nullopt,
                  std::nullopt},
        PacerCase{"LateBeyondTheLimitEarnsOnlyABurst",
                  100'000'000,
                  0,
                  {{{}, 200'000}},
                  milliseconds(2) + lateCreditLimit + nanoseconds(1),
                  200'000,
                  milliseconds(1),
                  milliseconds(2)},
        // 42 ms of credit are owed, but only four bursts leave at once...
        PacerCase{"LateCreditLeavesInTrainsOfFourBursts",
                  100'000'000,
                  0,
                  {{{}, 200'000}},
                  milliseconds(2) + lateCreditLimit,
                  800'000,
                  milliseconds(1),
                  milliseconds(2)},
        // ...and the rest follows at four times the rate, a batch at a time
        // (here the floor of 1 ms comes first).
        PacerCase{"CreditLeftAfterATrainFollowsAtFourTimesTheRate",
                  100'000'000,
                  0,
                  {{{}, 200'000}, {milliseconds(42), 800'000}},
                  milliseconds(43),
                  400'000,
                  milliseconds(43),
                  milliseconds(43)},
        PacerCase{"CreditLeftAfterATrainIsNotSentAtOnce",
                  100'000'000,
                  0,
                  {{{}, 200'000}, {milliseconds(42), 800'000}},
                  milliseconds(42),
                  0,
                  milliseconds(43),
                  milliseconds(43)},
        // A stall beyond the limit earns nothing, but what was owed before
        // it is still sent.
        PacerCase{"StallKeepsTheCreditOwedBeforeIt",
                  100'000'000,
                  0,
                  {{{}, 200'000}, {milliseconds(42), 800'000}, {milliseconds(200), 800'000}},
                  milliseconds(201),
                  400'000,
                  milliseconds(201),
                  milliseconds(201)},
        // A sender that ran out of data banks nothing while it waits for
        // more: the first burst after the pause is one burst, however late.
        PacerCase{"IdleSenderEarnsOnlyABurst",
                  100'000'000,
                  0,
                  {{{}, 200'000, true}},
                  milliseconds(5),
                  200'000,
                  milliseconds(1),
                  milliseconds(2)},
        PacerCase{"IdleSenderLosesLeftoverCredit",
                  100'000'000,
                  0,
                  {{{}, 200'000}, {milliseconds(5), 100'000, true}},
                  milliseconds(5),
                  200'000,
                  std::nullopt,
                  std::nullopt},
        // The next packet ends the idle spell: a late timer after it is
        // credited again.
        PacerCase{"PacketAfterIdleEarnsLateCreditAgain",
                  100'000'000,
                  0,
                  {{{}, 200'000, true}, {milliseconds(3), 200'000}},
                  milliseconds(8),
                  500'000,
                  milliseconds(4),
                  milliseconds(5)},
        PacerCase{
            "IdleBeforeTheFirstPacketKeepsTheBurst", 1'000'000, 0, {}, hours(1), 12520, std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<PacerCase>& info) { return info.param.name; });

// A packet earned between batches waits: the sender is woken once per batch,
// not once per packet.
TEST(Pacer, WaitsForTheBatchNotThePacket) {
  Pacer p = newPacer([] { return fiftyMbit; });
  p.sentPacket(T, 12520);
  EXPECT_FALSE(p.canSendAt(T + milliseconds(1)));
  EXPECT_GE(p.Budget(T + milliseconds(1)), 1252);
  EXPECT_TRUE(p.canSendAt(p.batchTime()));
  // With a packet's worth left over it sends on at once.
  const TimePoint at = p.batchTime();
  p.sentPacket(at, 12520 - 1252);
  EXPECT_TRUE(p.canSendAt(at));
}

// The bandwidth is asked for at every use, so a controller's new rate applies
// to the very next decision.
TEST(Pacer, FollowsTheBandwidthAtOnce) {
  ByteCount bandwidth = 1'000'000;
  Pacer p = newPacer([&] { return bandwidth; });
  p.sentPacket(T, 12520);
  EXPECT_EQ(p.timeUntilSend(), T + nanoseconds(1'252'000));
  bandwidth = 500'000;
  EXPECT_EQ(p.timeUntilSend(), T + nanoseconds(2'504'000));
  EXPECT_EQ(p.Budget(T + milliseconds(4)), 2000);
}

// A sender that always has data, driven the way the transport's send loop
// drives the pacer: at each wake-up it sends full packets for as long as
// canSendAt lets it (a train), then sleeps until batchTime, and its timer
// fires late by lateness(n) at the n-th wake-up.
struct SenderRun {
  ByteCount sent = 0;
  ByteCount longestTrain = 0;
};

using Lateness = std::function<Duration(int)>;

SenderRun runSender(ByteCount bandwidth, Duration span, const Lateness& lateness) {
  Pacer p = newPacer([=] { return bandwidth; });
  SenderRun run;
  TimePoint now = T;
  for (int wake = 0; now < T + span && wake < 10'000'000; ++wake) {
    ByteCount train = 0;
    for (int i = 0; i < 1'000'000 && p.canSendAt(now); ++i) {
      p.sentPacket(now, defaultMaxDatagramSize);
      train += defaultMaxDatagramSize;
    }
    run.sent += train;
    run.longestTrain = std::max(run.longestTrain, train);
    // A timer never fires early, and each wake-up takes a moment.
    now = std::max(now + nanoseconds(1000), p.batchTime()) + lateness(wake);
  }
  return run;
}

struct LatenessPattern {
  std::string name;
  Lateness lateness;
};

// Timer delays of a loaded machine, from none to stalls near the limit.
const LatenessPattern latenessPatterns[] = {
    {"OnTime", [](int) { return Duration{}; }},
    {"AlwaysSlightlyLate", [](int) { return Duration(std::chrono::microseconds(300)); }},
    {"EveryFourthWakeUpTenMillisecondsLate",
     [](int n) { return n % 4 == 3 ? Duration(milliseconds(10)) : Duration{}; }},
    {"RareStallsNearTheLimit", [](int n) { return n % 100 == 99 ? Duration(milliseconds(35)) : Duration{}; }},
    // Mostly on time, often a few milliseconds late, sometimes 15 ms, in a
    // scattered but fixed order.
    {"BusyMachine",
     [](int n) {
       const auto draw = (static_cast<std::uint32_t>(n) * 2654435761u >> 16) % 100;
       if (draw < 80) return Duration(std::chrono::microseconds(100));
       if (draw < 95) return Duration(milliseconds(3));
       return Duration(milliseconds(15));
     }},
};

void PrintTo(const LatenessPattern& p, std::ostream* os) { *os << p.name; }

class LateSender : public testing::TestWithParam<std::tuple<ByteCount, LatenessPattern>> {};

// Late wake-ups cost no rate, and what they owe leaves in trains of at most
// four bursts rather than in one.
TEST_P(LateSender, KeepsItsRateInShortTrains) {
  const auto& [bandwidth, pattern] = GetParam();
  constexpr Duration span = std::chrono::seconds(5);
  const SenderRun run = runSender(bandwidth, span, pattern.lateness);

  const ByteCount burst = std::max(bandwidth * 2 / 1000, burstPacketCount * defaultMaxDatagramSize);
  EXPECT_LE(run.longestTrain, 4 * burst);
  const double target = static_cast<double>(bandwidth) * std::chrono::duration<double>(span).count();
  EXPECT_GE(static_cast<double>(run.sent), 0.98 * target);
  EXPECT_LE(static_cast<double>(run.sent), 1.01 * target);
}

INSTANTIATE_TEST_SUITE_P(Pacer, LateSender,
                         testing::Combine(testing::Values(1'000'000, fiftyMbit, 100'000'000),
                                          testing::ValuesIn(latenessPatterns)),
                         [](const testing::TestParamInfo<LateSender::ParamType>& info) {
                           return std::get<1>(info.param).name + "At" + std::to_string(std::get<0>(info.param));
                         });

}  // namespace
}  // namespace congestion
