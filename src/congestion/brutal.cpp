/*
 * A fixed-rate controller. Acknowledgements and losses are counted into four one-second slots.
 * From these it derives an ack ratio: 1.0 below 50 events, otherwise acks over events, floored at
 * 0.8. The ratio divides both the congestion window (bps × RTT × 1.5) and the pacing rate (bps).
 * The pacer calls pacingBandwidth back for its rate, so a new ratio takes effect at its next use.
 * All timing decisions go to the pacer, and slow start, recovery and timeouts do nothing.
 */
#include "congestion/brutal.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace congestion {
namespace {

// Truncates toward zero, saturating where a cast would be undefined.
ByteCount toByteCount(double bytes) {
  // 2^63 is exact as a double, and casting it or anything larger to int64 is undefined.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (bytes >= limit) return std::numeric_limits<ByteCount>::max();
  if (bytes < -limit) return std::numeric_limits<ByteCount>::min();
  return static_cast<ByteCount>(bytes);
}

// Whole seconds, rounded down so that instants before the clock's epoch
// still fall into the second that contains them.
std::int64_t secondOf(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Whole seconds plus the nanosecond remainder, so 1.5 s becomes 1 + 0.5.
double seconds(Duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

BrutalSender::BrutalSender(ByteCount bps, NowFunc now)
    : bps(bps), pacer([this] { return pacingBandwidth(); }), now(std::move(now)) {}

std::shared_ptr<BrutalSender> NewBrutalSender(ByteCount bps) { return std::make_shared<BrutalSender>(bps); }

// At 10,000,000 bytes/s and an ack rate of 0.8, the pacing rate is 12,500,000 bytes/s.
ByteCount BrutalSender::pacingBandwidth() const { return toByteCount(static_cast<double>(bps) / ackRate); }

bool BrutalSender::canSend(ByteCount bytesInFlight) { return bytesInFlight < getCongestionWindow(); }

ByteCount BrutalSender::getCongestionWindow() {
  if (!rttStats) return fallbackCongestionWindow;
  // The larger of the latest and smoothed RTT, so a sudden rise widens the window at once.
  // Example: 10,000,000 bytes/s × 0.05 s × 1.5 / 1.0 gives 750,000 bytes.
  const Duration rtt = std::max(rttStats->latestRTT(), rttStats->smoothedRTT());
  if (rtt <= Duration::zero()) return fallbackCongestionWindow;
  return toByteCount(static_cast<double>(bps) * seconds(rtt) * congestionWindowGain / ackRate);
}

// The budget must hold a whole packet of the controller's size, not just any bytes.
bool BrutalSender::hasPacingBudget() { return pacer.Budget(now()) >= maxDatagramSize; }

// The pacer's packet size is the controller's (setMaxDatagramSize sets both);
// between batches it holds a packet back although one is earned.
bool BrutalSender::batchReady() { return pacer.canSendAt(now()); }

TimePoint BrutalSender::nextBatchTime(ByteCount) { return pacer.batchTime(); }

// The rate never changes in response to loss, so there is no recovery or slow start phase.
bool BrutalSender::inRecovery() { return false; }

bool BrutalSender::inSlowStart() { return false; }

void BrutalSender::maybeExitSlowStart() {}

void BrutalSender::onPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint eventTime) {
  count(Event::ack, secondOf(eventTime));
}

// A loss carries no time of its own: it counts in the second it is declared.
void BrutalSender::onPacketLost(PacketNumber, ByteCount, ByteCount) { count(Event::loss, secondOf(now())); }

void BrutalSender::onPacketSent(TimePoint sentTime, ByteCount, PacketNumber, ByteCount bytes, bool) {
  pacer.sentPacket(sentTime, bytes);
}

// A timeout does not shrink the window; only the ack ratio reacts to loss.
void BrutalSender::onRetransmissionTimeout(bool) {}

void BrutalSender::setMaxDatagramSize(ByteCount size) {
  maxDatagramSize = size;
  pacer.setMaxDatagramSize(size);
}

void BrutalSender::setRTTStatsProvider(std::shared_ptr<RTTStatsProvider> provider) { rttStats = std::move(provider); }

TimePoint BrutalSender::timeUntilSend(ByteCount) { return pacer.timeUntilSend(); }

void BrutalSender::onAppLimited() { pacer.appLimited(); }

void BrutalSender::count(Event event, std::int64_t second) {
  // The slot is the second modulo 4, shifted for negative seconds: second −5 gives −1, which maps
  // to slot 3.
  const std::int64_t remainder = second % ackRateSlotCount;
  PktInfo& slot = pktInfoSlots[static_cast<std::size_t>(remainder < 0 ? remainder + ackRateSlotCount : remainder)];
  // A slot still holding an older second is cleared before counting.
  if (slot.Timestamp != second) slot = PktInfo{.Timestamp = second};
  (event == Event::ack ? slot.AckCount : slot.LossCount) += 1;
  updateAckRate(second);
}

void BrutalSender::updateAckRate(std::int64_t second) {
  std::uint64_t acks = 0;
  std::uint64_t losses = 0;
  for (const PktInfo& slot : pktInfoSlots) {
    // Slots older than four seconds are skipped. Never-used slots hold zero counts and add
    // nothing.
    if (slot.Timestamp < second - ackRateSlotCount) continue;
    acks += slot.AckCount;
    losses += slot.LossCount;
  }
  const std::uint64_t total = acks + losses;
  // For example, 45 acks and 5 losses make 50 events and a rate of 0.9. 30 acks and 20 losses give
  // 0.6, which is raised to 0.8. With 40 events the rate stays at 1.0.
  if (total < ackRateMinSamples) {
    ackRate = 1.0;
    return;
  }
  const double rate = static_cast<double>(acks) / static_cast<double>(total);
  ackRate = rate < ackRateFloor ? ackRateFloor : rate;
}

}  // namespace congestion
