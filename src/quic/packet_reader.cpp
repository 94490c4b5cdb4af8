#include "quic/packet_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#include "base/local_frames.h"
#include "base/run_on.h"
#include "net/errors.h"

namespace quic::detail {

namespace asio = boost::asio;

namespace {

// The segment size of a coalesced message; 0 when it holds one packet.
std::size_t groSegment(const msghdr& h) {
  for (auto* cm = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      return seg > 0 ? static_cast<std::size_t>(seg) : 0;
    }
  }
  return 0;
}

}  // namespace

PacketReader::PacketReader(std::shared_ptr<net::PacketConn> pc)
    : pc_(std::move(pc)), udp_(std::dynamic_pointer_cast<net::UDPConn>(pc_)) {
  pc_->setReadBuffer(socketBuffer);
  pc_->setWriteBuffer(socketBuffer);
  net::raiseSocketBuffers(pc_->nativeHandle(), socketBuffer);
  if (udp_ && udp_->nativeHandle() < 0) udp_.reset();
  if (!udp_) {
    buf_.resize(65536);
    return;
  }
  int on = 1;
  gro_ = ::setsockopt(udp_->nativeHandle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  if (gro_) batch_ = groBatch, slot_ = groSlot;
  buf_.resize(batch_ * slot_);
  msgs_.resize(batch_);
  iov_.resize(batch_);
  names_.resize(batch_);
  if (gro_) control_.resize(batch_ * kControl);
}

VELMORIC_LOCAL_FRAMES_BEGIN
base::Task<base::Error> PacketReader::readSome(const Sink& sink) {
  if (!udp_) {
    auto r = co_await pc_->readFrom(buf_);
    if (woken_) co_return base::Error{};
    if (r.err.failed()) co_return r.err;
    sink({buf_.data(), r.n}, r.from);
    co_return base::Error{};
  }
  if (!leftReactor_) {
    leftReactor_ = true;
    // Only where the reader runs with the socket: pausing the watch must
    // not need a hop.
    if (udp_->serial().pinned() && udp_->serial().here()) watchPaused_ = udp_->leaveReactor();
  }
  bool resumed = false;  // from a pause
  for (;;) {
    if (woken_) co_return base::Error{};
    for (std::size_t i = 0; i < batch_; ++i) {
      iov_[i] = {buf_.data() + i * slot_, slot_};
      msgs_[i].msg_hdr = {};
      msgs_[i].msg_hdr.msg_name = &names_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        msgs_[i].msg_hdr.msg_control = control_.data() + i * kControl;
        msgs_[i].msg_hdr.msg_controllen = kControl;
      }
    }
    int got = ::recvmmsg(udp_->nativeHandle(), msgs_.data(), static_cast<unsigned>(batch_), MSG_DONTWAIT, nullptr);
    const bool pause = got <= 0 && justRead_ && streaming_;
    justRead_ = got > 0;
    if (got > 0) {
      std::size_t packets = 0;
      for (int i = 0; i < got; ++i) {
        const auto& h = msgs_[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;  // larger than any packet we accept
        net::Endpoint from;
        std::memcpy(from.data(), &names_[i], std::min<std::size_t>(h.msg_namelen, from.capacity()));
        from.resize(h.msg_namelen);
        const std::uint8_t* data = buf_.data() + i * slot_;
        const std::size_t len = msgs_[i].msg_len;
        // Coalesced packets are all of the segment size but the last.
        std::size_t seg = gro_ ? groSegment(h) : 0;
        if (seg == 0) seg = len;
        for (std::size_t off = 0; off < len; off += seg, ++packets) sink({data + off, std::min(seg, len - off)}, from);
        if (len == 0) sink({data, 0}, from);
      }
      const auto now = std::chrono::steady_clock::now();
      if (resumed) {
        streaming_ = packets > 1;  // the pause paid off
      } else if (!streaming_) {
        streaming_ = now - lastFound_ < drainPause / 2;
      }
      lastFound_ = now;
      co_return base::Error{};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return base::Error::FromErrno(errno);
    }
    if (pause) {
      // Out of the reactor the socket is not watched during the pause, so
      // what arrives meanwhile wakes no thread; the timer does, once.
      if (watchPaused_) udp_->pauseReadWatch();
      asio::steady_timer t(co_await asio::this_coro::executor, drainPause);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      resumed = true;
      continue;
    }
    streaming_ = resumed = false;  // a pause that gathered nothing ends the stream
    // Every operation on the socket object runs serialised with it: inline
    // when the reader already runs there (a connection on the socket's
    // context), otherwise through a hop.
    boost::system::error_code ec;
    if (udp_->serial().pinned() && udp_->serial().here()) {
      ec = co_await udp_->waitReadable();
    } else {
      ec = co_await base::runOn(udp_->serial().executor(),
                                [](std::shared_ptr<net::UDPConn> u) -> base::Task<boost::system::error_code> {
                                  co_return co_await u->waitReadable();
                                }(udp_));
    }
    if (woken_) co_return base::Error{};
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return net::errClosed();
    if (ec) co_return base::Error::FromCode(ec);
  }
}
VELMORIC_LOCAL_FRAMES_END

void PacketReader::wake() {
  woken_ = true;
  if (!udp_) {
    pc_->setReadDeadline(base::Clock::now());
    return;
  }
  asio::post(udp_->serial().executor(), [u = udp_] { u->cancelReadWait(); });
}

}  // namespace quic::detail
