// The congestion-control interfaces the QUIC layer drives. Durations are
// nanoseconds; a zero time point from timeUntilSend means "now".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace congestion {

using ByteCount = std::int64_t;
using PacketNumber = std::int64_t;
using Duration = std::chrono::nanoseconds;
// Monotonic time points; TimePoint{} is the zero time.
using TimePoint = std::chrono::steady_clock::time_point;

class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  virtual void ExpireSmoothedMetrics() = 0;
  virtual Duration latestRTT() const = 0;
  virtual Duration MaxAckDelay() const = 0;
  virtual Duration MeanDeviation() const = 0;
  virtual Duration minRTT() const = 0;
  virtual void OnConnectionMigration() = 0;
  virtual Duration PTO(bool includeMaxAckDelay) const = 0;
  virtual void SetInitialRTT(Duration d) = 0;
  virtual void SetMaxAckDelay(Duration d) = 0;
  virtual Duration smoothedRTT() const = 0;
  virtual void UpdateRTT(Duration sendDelta, Duration ackDelay, TimePoint now) = 0;
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  virtual bool canSend(ByteCount bytesInFlight) = 0;
  virtual ByteCount getCongestionWindow() = 0;
  virtual bool hasPacingBudget() = 0;
  virtual bool inRecovery() = 0;
  virtual bool inSlowStart() = 0;
  virtual void maybeExitSlowStart() = 0;
  virtual void onPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                             TimePoint eventTime) = 0;
  virtual void onPacketLost(PacketNumber number, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  virtual void onPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                            bool isRetransmittable) = 0;
  virtual void onRetransmissionTimeout(bool packetsRetransmitted) = 0;
  virtual void setMaxDatagramSize(ByteCount size) = 0;
  // The provider outlives every call the controller makes on it.
  virtual void setRTTStatsProvider(std::shared_ptr<RTTStatsProvider> provider) = 0;
  virtual TimePoint timeUntilSend(ByteCount bytesInFlight) = 0;
  // The transport stopped with nothing it could send although the controller
  // would have let it (application-limited): whatever the controller earns
  // until the next packet was not held back by it. Controllers that do not
  // care keep the default.
  virtual void onAppLimited() {}
  // The transport's send loop asks these instead of hasPacingBudget and
  // timeUntilSend when it decides whether to write now and when to wake up:
  // a controller that wants packets sent in batches holds a packet back
  // between batches. The defaults wake for every packet.
  virtual bool batchReady() { return hasPacingBudget(); }
  virtual TimePoint nextBatchTime(ByteCount bytesInFlight) { return timeUntilSend(bytesInFlight); }
};

}  // namespace congestion
