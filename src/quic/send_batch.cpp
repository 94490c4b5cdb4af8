/*
 * Collects packets to one destination in one buffer, each the size of the first but possibly a
 * shorter last, and sends them with one sendmsg whose UDP_SEGMENT option tells the kernel where to
 * split. A lone packet, or a socket that refused the offload, gets one sendto per packet.
 * unsentFrom_ marks where a would-block stopped, so segments() returns only what the socket did
 * not take until clear().
 */
#include "quic/send_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace quic::detail {

void SendBatch::add(std::span<const std::uint8_t> pkt, const net::Endpoint& to) {
  if (count_ == 0) {
    seg_ = pkt.size();
    to_ = to;
    unsentFrom_ = 0;
  } else if (pkt.size() < seg_) {
    // Offload splits at seg_, so only the last segment may be shorter: fits() refuses further
    // packets after this one.
    closed_ = true;
  }
  if (buf_.size() < len_ + pkt.size()) {
    // Grows to at least what is needed, otherwise doubling, capped at a full batch; with 1200-byte
    // packets the cap is min(64, 65000/1200 = 54) × 1200 = 64800 bytes.
    buf_.resize(std::max(len_ + pkt.size(), std::min(segmentsFor(seg_) * seg_, 2 * buf_.size())));
  }
  std::memcpy(buf_.data() + len_, pkt.data(), pkt.size());
  len_ += pkt.size();
  ++count_;
}

std::vector<std::span<const std::uint8_t>> SendBatch::segments() const {
  std::vector<std::span<const std::uint8_t>> out;
  for (std::size_t off = unsentFrom_ * seg_; off < len_; off += seg_) {
    out.emplace_back(buf_.data() + off, std::min(seg_, len_ - off));
  }
  return out;
}

bool SendBatch::sendEach(std::size_t from) {
  for (std::size_t i = from; i < count_; ++i) {
    std::size_t off = i * seg_;
    auto n = ::sendto(fd_, buf_.data() + off, std::min(seg_, len_ - off), MSG_DONTWAIT,
                      reinterpret_cast<const sockaddr*>(to_.data()), static_cast<socklen_t>(to_.size()));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      // segments() resumes here, so packets already sent are not sent again.
      unsentFrom_ = i;
      return false;
    }
    // Other errors lose the packet, as the network may.
  }
  unsentFrom_ = count_;
  return true;
}

bool SendBatch::flush() {
  if (count_ == 0) return true;
  if (count_ == 1 || !gso_) return sendEach(0);
  iovec iov{buf_.data(), len_};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(to_.data()));
  msg.msg_namelen = static_cast<socklen_t>(to_.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof(ctl);
  auto* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  std::uint16_t seg = static_cast<std::uint16_t>(seg_);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
  if (::sendmsg(fd_, &msg, MSG_DONTWAIT) >= 0) {
    unsentFrom_ = count_;
    return true;
  }
  // Nothing was sent and unsentFrom_ is still 0, so segments() returns the whole batch.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
  if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
    gso_ = false;  // no offload on this path: one call a packet
    return sendEach(0);
  }
  // Any other error loses the whole batch but reports it sent.
  unsentFrom_ = count_;
  return true;
}

}  // namespace quic::detail
