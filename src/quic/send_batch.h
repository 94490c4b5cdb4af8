// Packets to one destination collected and sent with one system call (UDP
// segmentation offload), straight to the descriptor of a plain UDP socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/addr.h"

namespace quic::detail {

class SendBatch {
 public:
  static constexpr std::size_t maxSegments = 32;

  // The buffer grows with use: a connection that never sends more than a
  // handshake's few packets at once never holds room for a full batch.
  SendBatch(int fd, std::size_t maxPacket) : fd_(fd), maxPacket_(maxPacket) {}

  bool empty() const { return count_ == 0; }
  // Whether the packet can join this batch: same destination, and no larger
  // than the first (a smaller one ends the batch).
  bool fits(std::size_t n, const net::Endpoint& to) const {
    return count_ == 0 || (count_ < maxSegments && !closed_ && n <= seg_ && to == to_);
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
  std::size_t maxPacket_;
  std::vector<std::uint8_t> buf_;
  std::size_t count_ = 0, len_ = 0, seg_ = 0;
  bool closed_ = false;  // a short segment came last
  bool gso_ = true;      // until the kernel refuses it
  std::size_t unsentFrom_ = 0;
  net::Endpoint to_;
};

}  // namespace quic::detail
