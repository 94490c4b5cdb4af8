#include "quic/packet_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "net/errors.h"

namespace quic::detail {

namespace asio = boost::asio;

PacketReader::PacketReader(std::shared_ptr<net::PacketConn> pc)
    : pc_(std::move(pc)), udp_(std::dynamic_pointer_cast<net::UdpConn>(pc_)) {
  if (udp_ && udp_->nativeHandle() < 0) udp_.reset();
  buf_.resize((udp_ ? kBatch : 1) * (udp_ ? kSlot : 65536));
  if (udp_) {
    msgs_.resize(kBatch);
    iov_.resize(kBatch);
    names_.resize(kBatch);
  }
}

base::Task<base::Error> PacketReader::readSome(const Sink& sink) {
  if (!udp_) {
    auto r = co_await pc_->readFrom(buf_);
    if (woken_) co_return base::Error{};
    if (r.err) co_return r.err;
    sink({buf_.data(), r.n}, r.from);
    co_return base::Error{};
  }
  for (;;) {
    if (woken_) co_return base::Error{};
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov_[i] = {buf_.data() + i * kSlot, kSlot};
      msgs_[i].msg_hdr = {};
      msgs_[i].msg_hdr.msg_name = &names_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(udp_->nativeHandle(), msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got > 0) {
      for (int i = 0; i < got; ++i) {
        if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any packet we accept
        net::Endpoint from;
        std::memcpy(from.data(), &names_[i], std::min<std::size_t>(msgs_[i].msg_hdr.msg_namelen, from.capacity()));
        from.resize(msgs_[i].msg_hdr.msg_namelen);
        sink({buf_.data() + i * kSlot, msgs_[i].msg_len}, from);
      }
      co_return base::Error{};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return base::Error::FromCode(std::error_code(errno, std::system_category()));
    }
    // Every operation on the socket object runs on its own strand.
    auto ec = co_await asio::co_spawn(
        udp_->strand(),
        [](std::shared_ptr<net::UdpConn> u) -> base::Task<boost::system::error_code> {
          auto [ec] =
              co_await u->socket().async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
          co_return ec;
        }(udp_),
        asio::use_awaitable);
    if (woken_) co_return base::Error{};
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return net::errClosed();
    if (ec) co_return base::Error::FromCode(ec);
  }
}

void PacketReader::wake() {
  woken_ = true;
  if (!udp_) {
    pc_->setReadDeadline(base::Clock::now());
    return;
  }
  asio::post(udp_->strand(), [u = udp_] {
    boost::system::error_code ec;
    u->socket().cancel(ec);
  });
}

}  // namespace quic::detail
