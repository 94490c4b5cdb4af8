// A token bucket in bytes that spreads one connection's packets over time.
#pragma once

#include <functional>

#include "congestion/congestion_control.h"

namespace congestion {

// Until the transport reports its packet size.
inline constexpr ByteCount defaultMaxDatagramSize = 1252;
// The bucket holds about this much time at the current bandwidth...
inline constexpr Duration burstInterval{2'000'000};
// ...but never less than this many full packets.
inline constexpr ByteCount burstPacketCount = 10;
// Waking up the sender more often than this costs more than it smooths.
inline constexpr Duration pacingDelayFloor{1'000'000};
// A sender that emptied the bucket waits until it holds a batch: the whole
// packets of this much time (at least one, at most a burst). Each wake-up
// costs the same whatever it sends, so a sender at rate R wakes about R /
// batch times a second and hands the batch to the socket in one go, instead
// of waking for every packet that becomes due.
inline constexpr Duration batchInterval{2'000'000};
// A sender that pacing held back and whose timer fired late (a busy
// machine) is owed the time that passed: its budget goes on filling beyond a
// burst, by up to this much time at the bandwidth, as long as it comes back
// late by no more than this. A longer stall earns nothing beyond a burst,
// though credit owed from before it is kept. Without the credit every late
// wake-up would lose what the burst size cuts off, and the rate would fall
// below the target exactly when CPU is short. The credit is only for a
// sender that pacing held back: one that ran out of data since its last
// packet (appLimited) earns at most a burst, so the limit can cover the long
// stalls of a loaded machine.
inline constexpr Duration lateCreditLimit{40'000'000};
// Late credit is not sent in one go: at most this many bursts leave between
// two waits (a router with a shallow queue drops most of a longer train)...
inline constexpr ByteCount trainBurstCount = 4;
// ...and the rest follows at up to this multiple of the bandwidth, spread
// over the next wake-ups, so that a sender behind its schedule catches up in
// about a third of the time it lost (timer delays on a busy machine come
// often and last a few milliseconds, and are not to pile up).
inline constexpr ByteCount catchUpGain = 4;

// Asked at every use, so the pacer follows its controller's rate at once.
using BandwidthFunc = std::function<ByteCount()>;

class Pacer {
 public:
  explicit Pacer(BandwidthFunc getBandwidth);

  // The bytes that may be sent at now.
  ByteCount Budget(TimePoint now) const;
  void sentPacket(TimePoint sendTime, ByteCount size);
  // When the next full packet may go; the zero time point means now. Only the
  // state left by the last packet counts: the caller compares with its clock.
  TimePoint timeUntilSend() const;
  // When a sender that emptied the bucket should come back: once the bucket
  // holds a batch again; the zero time point means now.
  TimePoint batchTime() const;
  // Whether a batch may start at now: the budget holds a packet, and a
  // sender that emptied the bucket has waited for its batch.
  bool canSendAt(TimePoint now) const;
  // The sender stopped with nothing to send while pacing would have let it:
  // the time until its next packet is idle time, which fills the bucket up
  // to a burst and earns no late credit.
  void appLimited();
  void setMaxDatagramSize(ByteCount size);

 private:
  ByteCount maxBurstSize() const;
  ByteCount batchSize() const;
  ByteCount maxTrainSize() const;
  // When the buckets, emptied by the last packet, hold want bytes again.
  TimePoint refilledAt(ByteCount want) const;
  // The most the budget may hold at now: a burst, or the late credit of a
  // sender that pacing held back.
  ByteCount budgetLimit(TimePoint now) const;
  // What the rate allows at now, late credit included.
  ByteCount earnedBudget(TimePoint now) const;
  // What may leave at once at now: the train allowance, which refills at
  // catchUpGain times the bandwidth up to maxTrainSize.
  ByteCount trainBudget(TimePoint now) const;

  ByteCount budgetAtLastSent = burstPacketCount * defaultMaxDatagramSize;
  ByteCount trainAtLastSent = burstPacketCount * defaultMaxDatagramSize;
  ByteCount maxDatagramSize = defaultMaxDatagramSize;
  TimePoint lastSentTime{};  // zero: nothing sent yet
  bool idleSinceLastSent = false;
  BandwidthFunc getBandwidth;
};

Pacer newPacer(BandwidthFunc getBandwidth);

}  // namespace congestion
