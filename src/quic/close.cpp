// How a connection ends: the reasons it can end for, CONNECTION_CLOSE and the
// linger after it, an application close that waits for the stream data
// written before it, and letting go of the socket and connection ids.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quic/connection.h"
#include "quic/errors.h"
#include "quic/ngtcp2_glue.h"
#include "quic/packet_reader.h"

namespace quic::detail {

using asio::use_awaitable;

// Maps a library error onto the close report and the error that pending operations fail with. Only
// the crypto case and the default case pass a close error to terminate(), so only those send a
// CONNECTION_CLOSE. Draining, idle, handshake time-out and drop end the connection without sending
// anything.
void ConnectionImpl::fail(int liberr) {
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  CloseInfo info;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      // After a stateless reset the peer has no close frame to read. The end is reported as
      // remote, with a reset error and no code.
      if (statelessReset_) {
        info.remote = true;
        terminate(std::move(info), errStatelessReset(), nullptr);
        return;
      }
      // The peer closed the connection.
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      info.remote = true;
      info.application = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      info.code = peer.error_code;
      // The reason is the peer's bytes copied as they came, not checked text.
      info.reason.assign(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
      terminate(std::move(info), closeError(info), nullptr);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      info.idleTimeout = true;
      terminate(std::move(info), errIdleTimeout(), nullptr);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      // A handshake time-out is reported through the same idleTimeout flag as an idle close, so
      // only the error tells the two apart.
      info.idleTimeout = true;
      terminate(std::move(info), errHandshakeTimeout(), nullptr);
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate(std::move(info), Error::New("quic: connection dropped"), nullptr);
      return;
    case NGTCP2_ERR_CRYPTO: {
      auto alert = ngtcp2_conn_get_tls_alert(conn_);
      // The TLS alert becomes a crypto transport error code. That code is what both the peer and
      // info.code see.
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      info.code = ccerr.error_code;
      terminate(std::move(info), tlsAlertError(alert, tls_.verifyFailure()), &ccerr);
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
      info.code = ccerr.error_code;
      terminate(std::move(info), Error::Format("quic: {}", ngtcp2_strerror(liberr)), &ccerr);
      return;
  }
}

// Writes the close into a packet once and keeps it in closePkt_, so later packets from the peer
// can be answered with the same bytes. A write of zero or a negative result leaves closePkt_
// empty, which makes terminate() finish at once instead of lingering.
void ConnectionImpl::sendClose(const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::uint8_t> pkt(maxUDPPayload);
  auto nw = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt.data(), pkt.size(), &ccerr, nowTs());
  if (nw <= 0) return;
  pkt.resize(static_cast<std::size_t>(nw));
  // If the library left the path's remote address empty, the close goes to the connection's
  // recorded peer.
  closeTo_ = ps.path.remote.addrlen ? fromAddr(ps.path.remote) : remote_;
  closePkt_ = pkt;
  // onPacket() measures its 5 ms gap between resends of the close from this time.
  lastCloseSent_ = nowTs();
  spawn(sendFinal(std::move(pkt), closeTo_));
}

// The wait returns a tuple rather than throwing, so a cancelled timer still reaches finish().
// After stop() there is no wait at all.
Task<void> ConnectionImpl::linger(base::Duration d) {
  if (!stopping_) {
    lingerTimer_.expires_after(d);
    co_await lingerTimer_.async_wait(asio::as_tuple(use_awaitable));
  }
  finish();
}

// Runs at most once. A server tells its listener the connection ended before withdrawing each
// registered id, the order ConnectionOwner expects.
void ConnectionImpl::finish() {
  if (finished_) return;
  finished_ = true;
  if (server_) {
    if (auto owner = owner_.lock()) {
      owner->connectionEnded(shared_from_this());
      for (auto& cid : cids_) owner->removeConnectionID(cid);
    }
    cids_.clear();
    owner_.reset();
  } else if (reader_) {
    // Wake our reader; the packet connection stays the caller's.
    reader_->wake();
  }
}

Task<void> ConnectionImpl::sendFinal(std::vector<std::uint8_t> pkt, net::Endpoint to) {
  co_await pc_->writeTo(pkt, to);
}

void ConnectionImpl::terminate(CloseInfo info, Error err, const ngtcp2_connection_close_error* ccerr) {
  if (closed_) return;
  // closed_ is set first, so a terminate() or fail() reached again from a stream's
  // onConnectionClosed returns at once.
  closed_ = true;
  closeErr_ = err;
  {
    std::lock_guard lk(infoMu_);
    info_ = std::move(info);
  }
  // Only now may the close leave: its write can start at once, and the peer
  // acting on it must find our own closeInfo() already set.
  if (ccerr && !ngtcp2_conn_is_in_draining_period(conn_) && !ngtcp2_conn_is_in_closing_period(conn_)) {
    sendClose(*ccerr);
  }
  if (waiting_) wake_.cancel();
  timer_.cancel();
  armedAt_ = UINT64_MAX;
  closeTimer_.cancel();
  // Moving the map out lets the loop below run over a copy while streams react to the close. The
  // clear() leaves the moved-from member in a known empty state.
  auto streams = std::move(streams_);
  streams_.clear();
  sendQueue_.clear();
  for (auto& [id, s] : streams) s->onConnectionClosed(err);
  for (auto& s : acceptQueue_) s->onConnectionClosed(err);
  acceptQueue_.clear();
  acceptWait_.notifyAll();
  openWait_.notifyAll();
  handshakeWait_.notifyAll();
  dgramSendWait_.notifyAll();
  dgramRecvWait_.notifyAll();
  // No close was written, for example when the peer closed or the connection went idle, so there
  // is nothing to repeat and no linger.
  if (closePkt_.empty()) {
    finish();
    return;
  }
  auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  // Three probe time-outs, clamped. A PTO of 2 ms gives 6 ms, raised to 50 ms; a PTO of 5 s gives
  // 15 s, cut to 10 s.
  auto d = std::clamp<base::Duration>(3 * pto, std::chrono::milliseconds(50), std::chrono::seconds(10));
  spawn(linger(d));
}

void ConnectionImpl::shutdown() {
  post([self = shared_from_this()] {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    self->terminate(CloseInfo{}, errServerClosed(), &ccerr);
  });
}

Error ConnectionImpl::closeWithError(std::uint64_t code, std::string reason) {
  // QUIC error codes are 62-bit variable-length integers, so 2^62 and above are refused here,
  // before anything is posted.
  if (code >= (std::uint64_t{1} << 62)) return Error::Format("quic: error code {} is not a 62-bit number", code);
  post([self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    // A second close, or a close after the end, is ignored, so the first code and reason win.
    if (self->closed_ || self->closing_) return;
    self->closing_ = PendingClose{code, std::move(reason)};
    if (self->streamsFlushed()) {
      self->closeNow();
      return;
    }
    // What the application wrote before closing goes first, and is given
    // the time to be acknowledged: a refused client reads why before the
    // close arrives. A peer that does not take it does not hold us long.
    auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(self->conn_));
    // Example: a PTO of 20 ms gives 60 ms, raised to the 100 ms floor; the limit is never more
    // than 2 s.
    auto limit = std::clamp<base::Duration>(3 * pto, std::chrono::milliseconds(100), std::chrono::seconds(2));
    self->spawn(self->closeAfter(limit));
    // drive() writes the remaining data and calls closeNow() as soon as streamsFlushed() holds,
    // which may be before closeAfter fires.
    self->kick();
  });
  return {};
}

// Counts from the last packet heard, not from the start, so a slow handshake that keeps receiving
// goes on.
ngtcp2_tstamp ConnectionImpl::handshakeExpiry() const { return heardAt_ + toNs(cfg_.handshakeIdleTimeout); }

bool ConnectionImpl::streamsFlushed() const {
  for (auto& [id, s] : streams_) {
    if (s->wErr_.failed()) continue;  // abandoned: nothing more will go
    // Data sent but not yet acknowledged still counts, so a close waits for the peer's
    // acknowledgements, not only for the packets to leave.
    if (s->unsentBytes() > 0 || (s->finRequested_ && !s->finSent_) || s->tx_.unackedBytes() > 0) return false;
  }
  return true;
}

void ConnectionImpl::closeNow() {
  // closeAfter() and drive() can both arrive here. Whichever comes second finds closed_ set and
  // does nothing.
  if (closed_ || !closing_) return;
  const auto& [code, reason] = *closing_;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  CloseInfo info{false, true, false, code, reason};
  auto err = closeError(info);
  terminate(std::move(info), std::move(err), &ccerr);
}

// Cancelling the timer in terminate() or stop() ends the wait early, but closeNow() then returns
// on its own guard.
Task<void> ConnectionImpl::closeAfter(base::Duration d) {
  closeTimer_.expires_after(d);
  co_await closeTimer_.async_wait(asio::as_tuple(use_awaitable));
  closeNow();
}

// Returns a copy taken under the mutex, since callers may be on any thread.
std::optional<CloseInfo> ConnectionImpl::closeInfo() const {
  std::lock_guard lk(infoMu_);
  return info_;
}

}  // namespace quic::detail
