// Reads a packet connection in batches: on a plain UDP socket many datagrams
// per system call (recvmmsg), each of which may hold several packets the
// kernel coalesced (UDP_GRO); on anything else one readFrom at a time. It
// also raises the socket's buffers, so a burst waits in the kernel rather
// than being dropped there. Where the reader runs on the socket's own pinned
// context it takes the socket out of the context's reactor
// (net::UDPConn::leaveReactor), so that the packets arriving during its
// drain pause wake no thread: while packets stream in, the thread wakes once
// a pause, not once a packet.
#pragma once

#include <atomic>
#include <chrono>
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
  // With GRO a message carries up to 64 KiB of packets: fewer, larger slots.
  static constexpr std::size_t groBatch = 16;
  static constexpr std::size_t groSlot = 65535;
  // Socket buffers: a few milliseconds of a fast link.
  static constexpr int socketBuffer = 7 << 20;
  static constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
  // While packets stream in, a socket drained right after a read is read
  // again only after this pause, not as soon as the next packet lands: the
  // packets of the pause are read, and acknowledged, together, for a fraction
  // of the system calls and acknowledgements. A stream is two reads that
  // found packets within half a pause; it lasts while each pause gathers
  // more than one packet. The first packet after a quiet spell, and sparse
  // ones such as acknowledgements, are read at once.
  static constexpr auto drainPause = std::chrono::microseconds(1000);

  std::shared_ptr<net::PacketConn> pc_;
  std::shared_ptr<net::UDPConn> udp_;  // set for plain UDP
  std::vector<std::uint8_t> buf_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> names_;
  std::vector<std::uint8_t> control_;  // one GRO control message a slot
  bool gro_ = false;
  std::size_t batch_ = kBatch, slot_ = kSlot;
  bool leftReactor_ = false;  // tried
  bool watchPaused_ = false;  // the socket is out of the reactor: its watch pauses with the reader
  bool justRead_ = false;     // the last recvmmsg found packets
  bool streaming_ = false;
  std::chrono::steady_clock::time_point lastFound_{};
  std::atomic<bool> woken_{false};
};

}  // namespace quic::detail
