// The packet writer: fills packets from the queued datagrams and the streams
// that have data, in turns, as far as the pacer and the peer's credit allow,
// and hands them to the socket in batches.
#include <boost/asio/co_spawn.hpp>

#include "quic/cc_hook.h"
#include "quic/connection.h"
#include "quic/ngtcp2_glue.h"
#include "quic/send_batch.h"

namespace quic::detail {

namespace {

// Packets one run of the writer sends before it lets other work in: two
// full system calls' worth.
constexpr int maxBurst = static_cast<int>(2 * SendBatch::segmentsFor(maxUDPPayload));

// A DATAGRAM frame that carries its length: type, length varint, payload.
constexpr std::size_t datagramFrameSize(std::size_t payload) {
  return 1 + (payload <= 63 ? 1 : payload <= 16383 ? 2 : 4) + payload;
}

}  // namespace

Task<void> ConnectionImpl::writePackets() {
  kicked_ = false;
  pacingAt_ = UINT64_MAX;
  int i = 0;
  bool ranDry = false;
  for (; i < maxBurst && !closed_; ++i) {
    auto ts = nowTs();
    if (cc_) pacingAt_ = cc_->gate(ts);
    net::Endpoint to;
    std::size_t n = writeOne(ts, to);
    if (n == 0) {
      // The pacer did not hold this stop: nothing was left to send (or
      // the window is full).
      ranDry = pacingAt_ == UINT64_MAX;
      break;
    }
    if (closed_) break;
    std::span<const std::uint8_t> pkt{sendBuf_.data(), n};
    if (batch_) {
      if (!batch_->fits(n, to)) co_await flushBatch();
      batch_->add(pkt, to);
    } else {
      // A lost write is a lost packet; a dead socket shows on the read side.
      co_await pc_->writeTo(pkt, to);
    }
    // Until a controller of ours is installed, ngtcp2 paces for its own.
    if (!cc_ && !closed_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  }
  if (batch_) co_await flushBatch();
  if (i == maxBurst) kicked_ = true;  // more may be waiting: come back after other work
  // Until its next packet the pacer must not bank the idle time as credit.
  if (ranDry && cc_ && !closed_) cc_->appLimited();
}

Task<void> ConnectionImpl::flushBatch() {
  if (batch_->empty()) co_return;
  if (!batch_->flush()) {
    // The socket's buffer is full: wait for room the ordinary way.
    auto to = batch_->destination();
    for (auto seg : batch_->segments()) co_await pc_->writeTo(seg, to);
  }
  batch_->clear();
}

std::size_t ConnectionImpl::writeOne(ngtcp2_tstamp ts, net::Endpoint& to) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t cap = std::min(sendBuf_.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  for (;;) {
    if (!dgramOut_.empty() && handshakeDone_) {
      ngtcp2_vec v{dgramOut_.front().data(), dgramOut_.front().size()};
      int accepted = 0;
      auto nw = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, sendBuf_.data(), cap, &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, ++dgramOutSeq_, &v, 1, ts);
      if (accepted) {
        popDatagram();
        dgramMisses_ = 0;
      }
      if (nw == NGTCP2_ERR_WRITE_MORE) continue;
      if (nw < 0) {
        if (nw == NGTCP2_ERR_INVALID_ARGUMENT) {
          // Larger than the peer accepts: sendMessage checked, so only a
          // changed limit gets here. Drop it.
          popDatagram();
          continue;
        }
        fail(static_cast<int>(nw));
        return 0;
      }
      if (nw > 0) {
        // A datagram that did not fit this packet goes into a fresh one; one
        // that fits no packet at all is dropped rather than retried forever.
        // Only a packet too full for it counts: a small one that left it out
        // (acknowledgements and control frames while new data is held back)
        // says nothing about its size, and dropping it there loses a
        // datagram that the next packet would carry.
        if (!accepted && !dgramOut_.empty() && static_cast<std::size_t>(nw) + datagramFrameSize(v.len) > cap &&
            ++dgramMisses_ > 2) {
          popDatagram();
          dgramMisses_ = 0;
        }
        to = fromAddr(ps.path.remote);
        return static_cast<std::size_t>(nw);
      }
      if (!accepted) return 0;  // blocked by congestion control
      continue;
    }

    StreamImpl* s = sendQueue_.empty() ? nullptr : sendQueue_.front();
    std::array<ngtcp2_vec, 16> vec;
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    std::uint64_t offered = 0;
    bool fin = false;
    if (s) {
      sid = s->id_;
      vcnt = s->tx_.unsent(vec.data(), vec.size());
      for (std::size_t i = 0; i < vcnt; ++i) offered += vec[i].len;
      fin = s->finRequested_ && !s->finSent_ && offered == s->unsentBytes();
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    // The write may close the stream through a callback, which takes it off
    // the queue and drops the connection's reference to it.
    std::shared_ptr<StreamImpl> hold = s ? s->shared_from_this() : nullptr;
    auto nw = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, sendBuf_.data(), cap, &ndatalen, flags, sid,
                                        vcnt ? vec.data() : nullptr, vcnt, ts);
    if (s && ndatalen >= 0) {
      s->consumed(static_cast<std::size_t>(ndatalen));
      if (fin && static_cast<std::uint64_t>(ndatalen) == offered) s->finSent_ = true;
      if (!sendQueue_.empty() && sendQueue_.front() == s) sendQueue_.pop_front();
      s->queued_ = false;
      if (s->wantsToSend()) schedule(s);  // to the back: streams take turns
    }
    if (nw == NGTCP2_ERR_WRITE_MORE) continue;
    if (nw < 0) {
      if (s && (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED || nw == NGTCP2_ERR_STREAM_SHUT_WR ||
                nw == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->blocked_ = true;
        // The peer's STOP_SENDING shows only here.
        if (nw == NGTCP2_ERR_STREAM_SHUT_WR) s->onStopSending(streamErrorCode(conn_, s->id_));
        std::erase(sendQueue_, s);
        s->queued_ = false;
        continue;
      }
      fail(static_cast<int>(nw));
      return 0;
    }
    if (nw == 0) return 0;
    to = fromAddr(ps.path.remote);
    return static_cast<std::size_t>(nw);
  }
}

void ConnectionImpl::popDatagram() {
  if (dgramOut_.size() == datagramSendQueue) dgramSendWait_.notifyAll();
  dgramOut_.pop_front();
}

void ConnectionImpl::schedule(StreamImpl* s) {
  if (closed_ || s->queued_ || s->blocked_ || !s->wantsToSend()) return;
  s->queued_ = true;
  sendQueue_.push_back(s);
  kick();
}

}  // namespace quic::detail
