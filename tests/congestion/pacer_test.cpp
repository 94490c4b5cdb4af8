#include "congestion/pacer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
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
};

struct PacerCase {
  std::string name;
  ByteCount bandwidth;
  ByteCount maxDatagramSize;  // 0: leave the default
  std::vector<Send> sends;
  Duration queryAt;
  ByteCount wantBudget;
  std::optional<Duration> wantNextSend;  // after T; nullopt: now
};

class PacerTable : public testing::TestWithParam<PacerCase> {};

TEST_P(PacerTable, BudgetAndNextSend) {
  const PacerCase& c = GetParam();
  Pacer p = newPacer([&] { return c.bandwidth; });
  if (c.maxDatagramSize != 0) p.setMaxDatagramSize(c.maxDatagramSize);
  for (const Send& s : c.sends) p.sentPacket(T + s.at, s.size);

  EXPECT_EQ(p.Budget(T + c.queryAt), c.wantBudget);
  const TimePoint next = p.timeUntilSend();
  if (c.wantNextSend) {
    EXPECT_EQ(next - T, *c.wantNextSend);
  } else {
    EXPECT_EQ(next, TimePoint{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pacer, PacerTable,
    testing::Values(
        PacerCase{"BurstIsTenPacketsAtLowRate", 1'000'000, 0, {}, {}, 12520, std::nullopt},
        PacerCase{"BurstIsTwoMillisecondsAtHighRate", 100'000'000, 0, {}, {}, 200'000, std::nullopt},
        PacerCase{"FirstPacketSpendsAWholeBurst", 100'000'000, 0, {{{}, 100'000}}, {}, 100'000, std::nullopt},
        PacerCase{"PartlySpentBudgetStillSends", 1'000'000, 0, {{{}, 10'000}}, {}, 2520, std::nullopt},
        PacerCase{
            "EmptyBudgetEarnsAtTheRate", 1'000'000, 0, {{{}, 12520}}, milliseconds(5), 5000, nanoseconds(1'252'000)},
        PacerCase{"WaitIsRoundedUp", 700'000, 0, {{{}, 12520}}, {}, 0, nanoseconds(1'788'572)},
        PacerCase{"WaitHasAFloorOfOneMillisecond", 100'000'000, 0, {{{}, 200'000}}, {}, 0, milliseconds(1)},
        PacerCase{"OversizedPacketCarriesNoDebt",
                  1'000'000,
                  0,
                  {{{}, 12520}, {milliseconds(5), 6000}},
                  milliseconds(6),
                  1000,
                  milliseconds(5) + nanoseconds(1'252'000)},
        PacerCase{"LargerPacketsRaiseTheBurstFloor", 1'000'000, 1400, {}, {}, 14'000, std::nullopt},
        PacerCase{"LargerPacketsWaitForTheirSize",
                  1'000'000,
                  1400,
                  {{{}, 14'000}},
                  milliseconds(1),
                  1000,
                  nanoseconds(1'400'000)},
        PacerCase{"BudgetBelowLargerPacketWaits", 1'000'000, 1400, {{{}, 12'700}}, {}, 1300, milliseconds(1)},
        PacerCase{"IdleHourEarnsOnlyABurst", 125'000'000, 0, {{{}, 250'000}}, hours(1), 250'000, milliseconds(1)},
        PacerCase{"IdleCenturyDoesNotOverflow",
                  125'000'000,
                  0,
                  {{{}, 250'000}},
                  hours(24 * 365 * 100),
                  250'000,
                  milliseconds(1)},
        PacerCase{"ZeroRateEarnsNothingAfterFirstBurst", 0, 0, {{{}, 12520}}, hours(1), 0, milliseconds(1)},
        PacerCase{"ClockSteppingBackEarnsNothing", 1'000'000, 0, {{{}, 10'000}}, -milliseconds(5), 2520, std::nullopt},
        // Asked to come back at T + 1 ms, the sender's timer fired 3 ms late:
        // all 4 ms are credited, not just a 2 ms burst.
        PacerCase{"LateWakeUpEarnsTheTimeThatPassed",
                  100'000'000,
                  0,
                  {{{}, 200'000}},
                  milliseconds(4),
                  400'000,
                  milliseconds(1)},
        PacerCase{"LateCreditIsSpentNotCutBack",
                  100'000'000,
                  0,
                  {{{}, 200'000}, {milliseconds(4), 100'000}},
                  milliseconds(4),
                  300'000,
                  std::nullopt},
        PacerCase{"LateBeyondTheLimitIsIdleAndEarnsABurst",
                  100'000'000,
                  0,
                  {{{}, 200'000}},
                  milliseconds(1) + lateCreditLimit + nanoseconds(1),
                  200'000,
                  milliseconds(1)},
        PacerCase{"LateCreditAtTheLimit",
                  100'000'000,
                  0,
                  {{{}, 200'000}},
                  milliseconds(1) + lateCreditLimit,
                  1'100'000,
                  milliseconds(1)}),
    [](const testing::TestParamInfo<PacerCase>& info) { return info.param.name; });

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

}  // namespace
}  // namespace congestion
