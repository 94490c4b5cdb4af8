// The fixed-rate congestion controller both ends install after the handshake.
// It sends at the agreed rate whatever the loss, and divides its window and
// pacing rate by the recent acknowledgement ratio so that retransmissions are
// paid for by sending faster, at most 1.25 times the target.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "congestion/congestion_control.h"
#include "congestion/pacer.h"

namespace congestion {

inline constexpr double congestionWindowGain = 1.5;
// The window while there is no round-trip sample.
inline constexpr ByteCount fallbackCongestionWindow = 10240;
// Below this the path is broken, not lossy: do not burn more than 1.25×.
inline constexpr double ackRateFloor = 0.8;
// Fewer events than this say nothing about the loss rate.
inline constexpr std::uint64_t ackRateMinSamples = 50;
// One-second slots, and the seconds they look back.
inline constexpr int ackRateSlotCount = 4;

// Counts of one second.
struct PktInfo {
  std::int64_t Timestamp = 0;  // the second counted, in whole seconds of the clock
  std::uint64_t AckCount = 0;
  std::uint64_t LossCount = 0;
};

// The controller's clock, for losses (which carry no time) and the pacing
// budget; tests substitute their own.
using NowFunc = std::function<TimePoint()>;

class BrutalSender final : public CongestionControl {
 public:
  explicit BrutalSender(ByteCount bps, NowFunc now = std::chrono::steady_clock::now);
  // The pacer refers back to this controller for its rate.
  BrutalSender(const BrutalSender&) = delete;
  BrutalSender& operator=(const BrutalSender&) = delete;

  bool canSend(ByteCount bytesInFlight) override;
  ByteCount getCongestionWindow() override;
  bool hasPacingBudget() override;
  bool inRecovery() override;
  bool inSlowStart() override;
  void maybeExitSlowStart() override;
  void onPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight, TimePoint eventTime) override;
  void onPacketLost(PacketNumber number, ByteCount lostBytes, ByteCount priorInFlight) override;
  void onPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                    bool isRetransmittable) override;
  void onRetransmissionTimeout(bool packetsRetransmitted) override;
  void setMaxDatagramSize(ByteCount size) override;
  void setRTTStatsProvider(std::shared_ptr<RTTStatsProvider> provider) override;
  TimePoint timeUntilSend(ByteCount bytesInFlight) override;
  void onAppLimited() override;
  bool batchReady() override;
  TimePoint nextBatchTime(ByteCount bytesInFlight) override;

 private:
  enum class Event { ack, loss };
  void count(Event event, std::int64_t second);
  void updateAckRate(std::int64_t second);
  ByteCount pacingBandwidth() const;

  std::shared_ptr<RTTStatsProvider> rttStats;
  ByteCount bps;
  ByteCount maxDatagramSize = defaultMaxDatagramSize;
  congestion::Pacer pacer;
  std::array<PktInfo, ackRateSlotCount> pktInfoSlots{};
  double ackRate = 1.0;
  NowFunc now;
};

std::shared_ptr<BrutalSender> NewBrutalSender(ByteCount bps);

}  // namespace congestion
