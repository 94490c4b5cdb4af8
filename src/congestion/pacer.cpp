#include "congestion/pacer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace congestion {
namespace {

constexpr std::int64_t nanosPerSecond = 1'000'000'000;

// bytesPerSecond × nanos / 10^9 with truncation, saturating instead of
// overflowing: an idle hour at a high rate must still give a sane figure.
ByteCount bytesIn(ByteCount bytesPerSecond, std::int64_t nanos) {
  const __int128 bytes = static_cast<__int128>(bytesPerSecond) * nanos / nanosPerSecond;
  if (bytes > std::numeric_limits<ByteCount>::max()) return std::numeric_limits<ByteCount>::max();
  if (bytes < std::numeric_limits<ByteCount>::min()) return std::numeric_limits<ByteCount>::min();
  return static_cast<ByteCount>(bytes);
}

// The rate at which the train allowance refills.
ByteCount catchUpRate(ByteCount bw) {
  if (bw > std::numeric_limits<ByteCount>::max() / catchUpGain) return std::numeric_limits<ByteCount>::max();
  return catchUpGain * bw;
}

// The nanoseconds that earn the bytes from have up to want at rate, rounded
// up; 0 when they are there.
std::int64_t nanosToEarn(ByteCount have, ByteCount want, ByteCount rate) {
  if (have >= want) return 0;
  const double nanos = std::ceil(static_cast<double>(want - have) * 1e9 / static_cast<double>(rate));
  if (nanos >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(nanos);
}

}  // namespace

Pacer::Pacer(BandwidthFunc getBandwidth) : getBandwidth(std::move(getBandwidth)) {}

Pacer newPacer(BandwidthFunc getBandwidth) { return Pacer(std::move(getBandwidth)); }

ByteCount Pacer::maxBurstSize() const {
  return std::max(bytesIn(getBandwidth(), burstInterval.count()), burstPacketCount * maxDatagramSize);
}

ByteCount Pacer::batchSize() const {
  const ByteCount burst = maxBurstSize();
  if (maxDatagramSize <= 0) return burst;
  const ByteCount inInterval = std::max<ByteCount>(0, bytesIn(getBandwidth(), batchInterval.count()));
  // Whole packets, rounded up: the bytes of the interval alone would leave
  // the last packet of every batch waiting for the next wake-up.
  if (inInterval > burst - maxDatagramSize) return burst;
  const ByteCount packets = std::max<ByteCount>(1, (inInterval + maxDatagramSize - 1) / maxDatagramSize);
  return std::min(burst, packets * maxDatagramSize);
}

ByteCount Pacer::maxTrainSize() const {
  const ByteCount burst = maxBurstSize();
  if (burst > std::numeric_limits<ByteCount>::max() / trainBurstCount) return std::numeric_limits<ByteCount>::max();
  return trainBurstCount * burst;
}

ByteCount Pacer::budgetLimit(TimePoint now) const {
  const ByteCount burst = maxBurstSize();
  if (idleSinceLastSent) return burst;
  // A sender that could have gone on at once is due from its last packet.
  const TimePoint batch = batchTime();
  const TimePoint due = batch == TimePoint{} ? lastSentTime : batch;
  // Later still, the sender was not held up by a busy machine but stalled:
  // the stall earns nothing beyond a burst, but credit still owed from
  // before it is kept.
  if (now - due > lateCreditLimit) return std::max(burst, budgetAtLastSent);
  // What late wake-ups owe, whether they came now or before and their credit
  // is still being spent over the next trains.
  const ByteCount credit = std::max<ByteCount>(0, bytesIn(getBandwidth(), lateCreditLimit.count()));
  if (credit > std::numeric_limits<ByteCount>::max() - burst) return std::numeric_limits<ByteCount>::max();
  return burst + credit;
}

ByteCount Pacer::earnedBudget(TimePoint now) const {
  // A clock that steps back, or a rate that is not positive, earns nothing;
  // the budget never goes below what the last packet left.
  const std::int64_t elapsed = std::max<std::int64_t>(0, (now - lastSentTime).count());
  const ByteCount earned = std::max<ByteCount>(0, bytesIn(getBandwidth(), elapsed));
  const ByteCount limit = budgetLimit(now);
  // Compared before adding so that a huge earning cannot overflow the sum;
  // an idle sender's leftover credit above the limit is cut back too.
  if (earned >= limit - budgetAtLastSent) return limit;
  return budgetAtLastSent + earned;
}

ByteCount Pacer::trainBudget(TimePoint now) const {
  const std::int64_t elapsed = std::max<std::int64_t>(0, (now - lastSentTime).count());
  const ByteCount earned = std::max<ByteCount>(0, bytesIn(catchUpRate(getBandwidth()), elapsed));
  const ByteCount limit = maxTrainSize();
  if (earned >= limit - trainAtLastSent) return limit;
  return trainAtLastSent + earned;
}

ByteCount Pacer::Budget(TimePoint now) const {
  if (lastSentTime == TimePoint{}) return maxBurstSize();
  return std::min(earnedBudget(now), trainBudget(now));
}

void Pacer::sentPacket(TimePoint sendTime, ByteCount size) {
  ByteCount budget = maxBurstSize();
  ByteCount train = maxTrainSize();
  if (lastSentTime != TimePoint{}) {
    budget = earnedBudget(sendTime);
    train = trainBudget(sendTime);
  }
  // No debt is carried: an oversized packet only empties the bucket. Late
  // credit that the train allowance held back stays for the next trains.
  budgetAtLastSent = std::max<ByteCount>(0, budget - size);
  trainAtLastSent = std::max<ByteCount>(0, train - size);
  lastSentTime = sendTime;
  idleSinceLastSent = false;
}

TimePoint Pacer::refilledAt(ByteCount want) const {
  if (std::min(budgetAtLastSent, trainAtLastSent) >= maxDatagramSize) return TimePoint{};
  const ByteCount bw = getBandwidth();
  Duration delay = pacingDelayFloor;
  if (bw > 0) {
    const std::int64_t nanos =
        std::max(nanosToEarn(budgetAtLastSent, want, bw), nanosToEarn(trainAtLastSent, want, catchUpRate(bw)));
    if (nanos > pacingDelayFloor.count()) delay = Duration(nanos);
  }
  return lastSentTime + delay;
}

TimePoint Pacer::timeUntilSend() const { return refilledAt(maxDatagramSize); }

TimePoint Pacer::batchTime() const { return refilledAt(batchSize()); }

bool Pacer::canSendAt(TimePoint now) const { return now >= batchTime() && Budget(now) >= maxDatagramSize; }

void Pacer::appLimited() {
  // Before the first packet the bucket is a burst anyway.
  if (lastSentTime != TimePoint{}) idleSinceLastSent = true;
}

void Pacer::setMaxDatagramSize(ByteCount size) { maxDatagramSize = size; }

}  // namespace congestion
