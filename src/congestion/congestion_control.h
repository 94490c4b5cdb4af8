// The congestion-control interfaces the QUIC layer drives. Durations are
// nanoseconds; a zero time point from TimeUntilSend means "now".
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
  virtual Duration LatestRTT() const = 0;
  virtual Duration MaxAckDelay() const = 0;
  virtual Duration MeanDeviation() const = 0;
  virtual Duration MinRTT() const = 0;
  virtual void OnConnectionMigration() = 0;
  virtual Duration PTO(bool includeMaxAckDelay) const = 0;
  virtual void SetInitialRTT(Duration d) = 0;
  virtual void SetMaxAckDelay(Duration d) = 0;
  virtual Duration SmoothedRTT() const = 0;
  virtual void UpdateRTT(Duration sendDelta, Duration ackDelay, TimePoint now) = 0;
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  virtual bool CanSend(ByteCount bytesInFlight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  virtual bool HasPacingBudget() = 0;
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                             TimePoint eventTime) = 0;
  virtual void OnPacketLost(PacketNumber number, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  virtual void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                            bool isRetransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // The provider outlives every call the controller makes on it.
  virtual void SetRTTStatsProvider(std::shared_ptr<RTTStatsProvider> provider) = 0;
  virtual TimePoint TimeUntilSend(ByteCount bytesInFlight) = 0;
};

}  // namespace congestion
