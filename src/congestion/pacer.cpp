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

ByteCount Pacer::budgetLimit(TimePoint now) const {
  const ByteCount burst = maxBurstSize();
  if (idleSinceLastSent) return burst;
  // Credit left over from a late wake-up is spent, not cut back to a burst.
  if (budgetAtLastSent >= maxDatagramSize) return std::max(burst, budgetAtLastSent);
  // Later still, the sender was not held up by a busy machine but idle.
  const Duration late = now - batchTime();
  if (late <= Duration::zero() || late > lateCreditLimit) return burst;
  const ByteCount credit = std::max<ByteCount>(0, bytesIn(getBandwidth(), late.count()));
  if (credit > std::numeric_limits<ByteCount>::max() - burst) return std::numeric_limits<ByteCount>::max();
  return burst + credit;
}

ByteCount Pacer::Budget(TimePoint now) const {
  if (lastSentTime == TimePoint{}) return maxBurstSize();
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

void Pacer::sentPacket(TimePoint sendTime, ByteCount size) {
  const ByteCount budget = Budget(sendTime);
  // No debt is carried: an oversized packet only empties the bucket.
  budgetAtLastSent = size > budget ? 0 : budget - size;
  lastSentTime = sendTime;
  idleSinceLastSent = false;
}

TimePoint Pacer::refilledAt(ByteCount want) const {
  if (budgetAtLastSent >= maxDatagramSize) return TimePoint{};
  const ByteCount bw = getBandwidth();
  Duration delay = pacingDelayFloor;
  if (bw > 0) {
    const double nanos = std::ceil(static_cast<double>(want - budgetAtLastSent) * 1e9 / static_cast<double>(bw));
    if (nanos > static_cast<double>(pacingDelayFloor.count())) delay = Duration(static_cast<std::int64_t>(nanos));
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
