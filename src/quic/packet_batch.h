// The packets of one read batch for one server connection, as the listener
// hands them to a connection that runs on another thread, and the pool the
// batches come back to once read, so that a steady flow of hand-overs
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "net/addr.h"

namespace quic::detail {

// The packets in one buffer, in arrival order.
struct PacketBatch {
  struct Entry {
    std::size_t offset, size;
    net::Endpoint from;
  };
  static constexpr std::size_t batchBytes = 48 << 10;

  std::vector<std::uint8_t> bytes;
  std::vector<Entry> packets;

  void add(std::span<const std::uint8_t> pkt, const net::Endpoint& from) {
    if (bytes.capacity() == 0) bytes.reserve(batchBytes);
    packets.push_back({bytes.size(), pkt.size(), from});
    bytes.insert(bytes.end(), pkt.begin(), pkt.end());
  }
  std::span<const std::uint8_t> packet(const Entry& e) const { return std::span(bytes).subspan(e.offset, e.size); }
  bool empty() const { return packets.empty(); }
};

// Batches a connection has read, kept with their capacity for the listener to
// fill again. A batch is given back only after its last packet was read, so
// one taken from here is never also in use elsewhere. Any thread: the
// listener takes on its own, each connection gives back on its own.
class PacketBatchPool {
 public:
  // Enough for one batch in flight to each of a few busy connections; more
  // come and go through the allocator, and so does a batch that a burst made
  // large, rather than being kept at that size while the server is quiet.
  static constexpr std::size_t maxFree = 8;
  static constexpr std::size_t maxKeptBytes = 512 << 10;

  PacketBatch take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    PacketBatch b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(PacketBatch b) {
    if (b.bytes.capacity() > maxKeptBytes) return;
    b.bytes.clear();
    b.packets.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < maxFree) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<PacketBatch> free_;
};

}  // namespace quic::detail
