// Reads a packet connection in batches: on a plain UDP socket many datagrams
// per system call (recvmmsg), on anything else one readFrom at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <sys/socket.h>

#include "base/task.h"
#include "net/stream.h"
#include "net/udp_conn.h"

namespace quic::detail {

class PacketReader {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t>, const net::Endpoint&)>;

  explicit PacketReader(std::shared_ptr<net::PacketConn> pc);

  // Waits for at least one packet and hands every packet read to sink.
  // Returns the error that ended reading, or an empty error after wake().
  base::Task<base::Error> readSome(const Sink& sink);
  // Makes a pending readSome return (any thread).
  void wake();
  bool woken() const { return woken_; }

 private:
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kSlot = 4096;

  std::shared_ptr<net::PacketConn> pc_;
  std::shared_ptr<net::UdpConn> udp_;  // set for plain UDP
  std::vector<std::uint8_t> buf_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> names_;
  std::atomic<bool> woken_{false};
};

}  // namespace quic::detail
