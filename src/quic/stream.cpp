// A stream as its reader and writer see it: reads served from the received
// bytes (or straight into a waiting reader's buffer), writes queued in the
// send buffer for the packet writer, resets and deadlines.
#include <boost/asio/dispatch.hpp>

#include "base/local_frames.h"
#include "quic/connection.h"
#include "quic/ngtcp2_glue.h"

namespace quic::detail {

using asio::use_awaitable;

namespace {

// How far a writer may run ahead of the packets.
constexpr std::uint64_t maxUnsent = 256 << 10;

Error streamCanceled(std::int64_t id, bool remote, std::uint64_t code) {
  return Error::Format("stream {} canceled by {} with error code {}", id, remote ? "remote" : "local", code);
}

}  // namespace

StreamImpl::StreamImpl(const std::shared_ptr<ConnectionImpl>& conn, std::int64_t id)
    : conn_(conn), serial_(conn->serial_), id_(id), rx_(conn->pool_), tx_(conn->pool_) {}

template <class F>
void StreamImpl::onStrand(F&& f) {
  asio::dispatch(serial_.executor(), std::forward<F>(f));
}

Task<net::IOResult> StreamImpl::read(std::span<std::uint8_t> buf) {
  co_return co_await detail::onSerial(serial_, readOnStrand(buf));
}

Task<net::IOResult> StreamImpl::write(std::span<const std::uint8_t> buf) {
  co_return co_await detail::onSerial(serial_, writeOnStrand(buf));
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<net::IOResult> StreamImpl::readOnStrand(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    // Held while this read runs; empty once the connection has gone, when
    // every error below is set already.
    auto c = conn_.lock();
    const bool live = c && !c->closed_;
    // What arrived before the connection ended is still read; a reset or a
    // cancelled read has dropped it already.
    if (rx_.size() > 0) {
      std::size_t n = rx_.read(buf);
      if (live) {
        ngtcp2_conn_extend_max_stream_offset(c->conn_, id_, n);
        ngtcp2_conn_extend_max_offset(c->conn_, n);
        c->kick();
      }
      co_return net::IOResult{n, {}};
    }
    if (rErr_.failed()) co_return net::IOResult{0, rErr_};
    if (rFin_) co_return net::IOResult{0, base::eof()};
    if (buf.empty()) co_return net::IOResult{};
    if (rDeadline_ != base::noDeadline && base::Clock::now() >= rDeadline_) co_return net::IOResult{0, base::timeout()};
    if (rDirect_.data() != nullptr) {
      // Another read waits already and takes what comes first.
      co_await rWait_.wait(serial_.executor(), rDeadline_);
      continue;
    }
    // What arrives while we wait goes straight into the caller's buffer
    // instead of through rx_: one copy fewer on the way to the socket.
    struct Direct {
      StreamImpl* s;
      explicit Direct(StreamImpl* s, std::span<std::uint8_t> buf) : s(s) { s->rDirect_ = buf, s->rDirectN_ = 0; }
      // Also when the waiting frame is destroyed: nothing may write there then.
      ~Direct() { s->rDirect_ = {}, s->rDirectN_ = 0; }
    };
    std::size_t n = 0;
    {
      Direct direct(this, buf);
      co_await rWait_.wait(serial_.executor(), rDeadline_);
      n = rDirectN_;
    }
    if (n == 0) continue;
    if (!live || c->closed_) continue;  // rErr_ is set: the bytes go with the connection
    if (rErr_.failed()) {
      // Abandoned while the bytes were on their way: they are only credit.
      ngtcp2_conn_extend_max_offset(c->conn_, n);
      continue;
    }
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id_, n);
    ngtcp2_conn_extend_max_offset(c->conn_, n);
    c->kick();
    co_return net::IOResult{n, {}};
  }
}
VELMORIC_LOCAL_FRAMES_END

Task<net::IOResult> StreamImpl::writeOnStrand(std::span<const std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (wErr_.failed()) co_return net::IOResult{0, wErr_};
    if (finRequested_) co_return net::IOResult{0, Error::Format("write on closed stream {}", id_)};
    if (buf.empty()) co_return net::IOResult{};
    if (unsentBytes() < maxUnsent) break;
    if (wDeadline_ != base::noDeadline && base::Clock::now() >= wDeadline_) co_return net::IOResult{0, base::timeout()};
    co_await wWait_.wait(serial_.executor(), wDeadline_);
  }
  if (spaceGiven_) {
    spaceGiven_ = false;
    tx_.giveUpSpace();
  }
  tx_.append(buf);
  queued(buf.size());
  co_return net::IOResult{buf.size(), {}};
}

void StreamImpl::queued(std::size_t n) {
  if (n == 0) return;
  // wErr_ is clear, so the connection has not let go of the stream yet.
  if (auto c = conn_.lock()) c->schedule(this);
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Result<std::size_t>> StreamImpl::writableSpace(std::span<std::span<std::uint8_t>> rooms) {
  // (Named: g++ 12 may destroy a temporary inside a co_await expression twice.)
  auto self = shared_from_this();
  co_return co_await detail::onSerial(
      serial_,
      [](std::shared_ptr<StreamImpl> self, std::span<std::span<std::uint8_t>> rooms) -> Task<Result<std::size_t>> {
        // The room is filled and committed by the caller between two of the
        // stream's own steps, which only its pinned context guarantees.
        if (!self->serial_.pinned() || !self->serial_.here()) {
          co_return Error::New("quic: writing in place needs the stream's own context");
        }
        for (;;) {
          if (self->wErr_.failed()) co_return self->wErr_;
          if (self->finRequested_) co_return Error::Format("write on closed stream {}", self->id_);
          if (self->unsentBytes() < maxUnsent) break;
          if (self->wDeadline_ != base::noDeadline && base::Clock::now() >= self->wDeadline_) co_return base::timeout();
          co_await self->wWait_.wait(self->serial_.executor(), self->wDeadline_);
        }
        const std::size_t n = self->tx_.space(rooms, maxInPlaceWrite);
        self->spaceGiven_ = n > 0;
        co_return n;
      }(self, rooms));
}
VELMORIC_LOCAL_FRAMES_END

Error StreamImpl::commitWrite(std::size_t n) {
  // Synchronous: the caller filled the room on this executor and nothing
  // else has run in between that could have moved it.
  if (!serial_.here()) return Error::New("quic: commitWrite outside the stream's executor");
  if (!spaceGiven_) return n == 0 ? Error{} : Error::New("quic: commitWrite without writableSpace");
  spaceGiven_ = false;
  if (wErr_.failed() || finRequested_) {
    tx_.giveUpSpace();
    if (wErr_.failed()) return wErr_;
    return Error::Format("write on closed stream {}", id_);
  }
  tx_.commit(n);
  queued(n);
  return {};
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Result<std::size_t>> StreamImpl::readableData(std::span<std::span<const std::uint8_t>> pieces) {
  auto self = shared_from_this();
  co_return co_await detail::onSerial(
      serial_,
      [](std::shared_ptr<StreamImpl> self,
         std::span<std::span<const std::uint8_t>> pieces) -> Task<Result<std::size_t>> {
        // The pieces are used between two of the stream's own steps, which
        // only its pinned context guarantees.
        if (!self->serial_.pinned() || !self->serial_.here()) {
          co_return Error::New("quic: reading in place needs the stream's own context");
        }
        for (;;) {
          // As in read(): what arrived before the connection ended is still
          // read; a reset or a cancelled read has dropped it already.
          if (self->rx_.size() > 0 && !pieces.empty()) co_return self->rx_.peek(pieces);
          if (self->rErr_.failed()) co_return self->rErr_;
          if (self->rFin_) co_return base::eof();
          if (pieces.empty()) co_return std::size_t{0};
          if (self->rDeadline_ != base::noDeadline && base::Clock::now() >= self->rDeadline_) {
            co_return base::timeout();
          }
          co_await self->rWait_.wait(self->serial_.executor(), self->rDeadline_);
        }
      }(self, pieces));
}
VELMORIC_LOCAL_FRAMES_END

void StreamImpl::consumeRead(std::size_t n) {
  if (!serial_.here()) {
    onStrand([self = shared_from_this(), n] { self->consumeRead(n); });
    return;
  }
  // Bytes dropped by a reset while lent had their credit given back then.
  const std::size_t unread = rx_.consume(n);
  auto c = conn_.lock();
  if (unread == 0 || !c || c->closed_) return;
  ngtcp2_conn_extend_max_stream_offset(c->conn_, id_, unread);
  ngtcp2_conn_extend_max_offset(c->conn_, unread);
  c->kick();
}

Error StreamImpl::close() {
  onStrand([self = shared_from_this()] {
    // A room handed out stays: a socket read may still be filling it. Its
    // commit finds the stream closed and drops it.
    if (self->finRequested_ || self->wErr_.failed()) return;
    self->finRequested_ = true;
    self->wWait_.notifyAll();
    if (auto c = self->conn_.lock()) c->schedule(self.get());
  });
  return {};
}

void StreamImpl::cancelRead(std::uint64_t code) {
  onStrand([self = shared_from_this(), code] {
    auto c = self->conn_.lock();
    if (self->rErr_.failed() || !c || c->closed_) return;
    self->rErr_ = streamCanceled(self->id_, false, code);
    self->dropReceived(c->conn_);
    if (!self->rFin_) ngtcp2_conn_shutdown_stream_read(c->conn_, self->id_, code);
    self->rWait_.notifyAll();
    c->kick();
  });
}

void StreamImpl::cancelWrite(std::uint64_t code) {
  onStrand([self = shared_from_this(), code] {
    auto c = self->conn_.lock();
    if (self->wErr_.failed() || !c || c->closed_) return;
    self->wErr_ = streamCanceled(self->id_, false, code);
    ngtcp2_conn_shutdown_stream_write(c->conn_, self->id_, code);
    std::erase(c->sendQueue_, self.get());
    self->queued_ = false;
    self->wWait_.notifyAll();
    c->kick();
  });
}

Error StreamImpl::setDeadline(base::TimePoint t) {
  onStrand([self = shared_from_this(), t] {
    self->rDeadline_ = self->wDeadline_ = t;
    self->rWait_.notifyAll();
    self->wWait_.notifyAll();
  });
  return {};
}

Error StreamImpl::setReadDeadline(base::TimePoint t) {
  onStrand([self = shared_from_this(), t] {
    self->rDeadline_ = t;
    self->rWait_.notifyAll();
  });
  return {};
}

Error StreamImpl::setWriteDeadline(base::TimePoint t) {
  onStrand([self = shared_from_this(), t] {
    self->wDeadline_ = t;
    self->wWait_.notifyAll();
  });
  return {};
}

void StreamImpl::onData(ngtcp2_conn* conn, const std::uint8_t* data, std::size_t len, bool fin) {
  if (rErr_.failed()) {
    // Read side abandoned: the bytes are only credit.
    ngtcp2_conn_extend_max_offset(conn, len);
  } else if (len > 0) {
    // A waiting reader takes the bytes first, as long as nothing older is
    // buffered.
    if (rx_.size() == 0 && rDirectN_ < rDirect_.size()) {
      std::size_t k = std::min(len, rDirect_.size() - rDirectN_);
      std::memcpy(rDirect_.data() + rDirectN_, data, k);
      rDirectN_ += k;
      data += k;
      len -= k;
    }
    rx_.push(data, len);
  }
  if (fin) rFin_ = true;
  rWait_.notifyAll();
}

void StreamImpl::dropReceived(ngtcp2_conn* conn) {
  if (rx_.size() > 0 && conn) ngtcp2_conn_extend_max_offset(conn, rx_.size());
  rx_.clear();
}

void StreamImpl::onReset(std::uint64_t code) {
  if (rErr_.ok()) {
    rErr_ = streamCanceled(id_, true, code);
    auto c = conn_.lock();
    dropReceived(c && !c->closed_ ? c->conn_ : nullptr);
  }
  rWait_.notifyAll();
}

void StreamImpl::onStopSending(std::uint64_t code) {
  if (wErr_.ok()) wErr_ = streamCanceled(id_, true, code);
  if (auto c = conn_.lock()) std::erase(c->sendQueue_, this);
  queued_ = false;
  wWait_.notifyAll();
}

void StreamImpl::onConnectionClosed(const Error& err) {
  if (rErr_.ok()) rErr_ = err;
  if (wErr_.ok()) wErr_ = err;
  queued_ = false;
  tx_.clear();
  rWait_.notifyAll();
  wWait_.notifyAll();
}

void StreamImpl::onClosed() {
  queued_ = false;
  // Everything sent was acknowledged or abandoned.
  tx_.clear();
  if (wErr_.ok() && !finRequested_) wErr_ = Error::Format("stream {} is closed", id_);
  wWait_.notifyAll();
  if (!rFin_ && rErr_.ok()) rErr_ = Error::Format("stream {} is closed", id_);
  rWait_.notifyAll();
}

void StreamImpl::consumed(std::size_t n) {
  tx_.consumed(n);
  if (unsentBytes() < maxUnsent) wWait_.notifyAll();
}

bool StreamImpl::wantsToSend() const {
  if (wErr_.failed()) return false;
  return unsentBytes() > 0 || (finRequested_ && !finSent_);
}

}  // namespace quic::detail
