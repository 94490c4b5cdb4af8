// Packets to one destination collected and sent with one system call (UDP
// segmentation offload), straight to the descriptor of a plain UDP socket.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/addr.h"

namespace quic::detail {

class SendBatch {
 public:
  // What one call may carry: the kernel's limit on segments, and a UDP
  // datagram's largest payload (over IPv4, the smaller) with room to spare.
  static constexpr std::size_t maxSegments = 64;
  static constexpr std::size_t maxBytes = 65000;
  static constexpr std::size_t segmentsFor(std::size_t packet) {
    return std::min(maxSegments, maxBytes / std::max<std::size_t>(packet, 1));
  }

  // The buffer grows with use: a connection that never sends more than a
  // handshake's few packets at once never holds room for a full batch.
  explicit SendBatch(int fd) : fd_(fd) {}

  bool empty() const { return count_ == 0; }
  // Whether the packet can join this batch: same destination, and no larger
  // than the first (a smaller one ends the batch).
  bool fits(std::size_t n, const net::Endpoint& to) const {
    return count_ == 0 || (count_ < segmentsFor(seg_) && !closed_ && n <= seg_ && to == to_);
  }
  void add(std::span<const std::uint8_t> pkt, const net::Endpoint& to);
  // Sends without blocking. False when the socket would block: the caller
  // sends segments() another way. Either way the batch is empty afterwards
  // except for what segments() still returns until clear().
  bool flush();
  std::vector<std::span<const std::uint8_t>> segments() const;
  const net::Endpoint& destination() const { return to_; }
  void clear() { count_ = len_ = seg_ = 0, closed_ = false; }

 private:
  bool sendEach(std::size_t from);

  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t count_ = 0, len_ = 0, seg_ = 0;
  bool closed_ = false;  // a short segment came last
  bool gso_ = true;      // until the kernel refuses it
  std::size_t unsentFrom_ = 0;
  net::Endpoint to_;
};

}  // namespace quic::detail
