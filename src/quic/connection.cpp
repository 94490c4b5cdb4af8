// A connection's life from construction to its end: setting up ngtcp2 for
// either side, reading packets (its own socket for a client, hand-overs from
// the listener for a server), the timer loop that drives writing and the
// library's time-outs, and the operations the application calls.
#include "quic/connection.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/version.h>

#include <gnutls/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>

#include "base/local_frames.h"
#include "net/udp_conn.h"
#include "quic/cc_hook.h"
#include "quic/errors.h"
#include "quic/ngtcp2_glue.h"
#include "quic/packet_header.h"
#include "quic/packet_reader.h"
#include "quic/send_batch.h"
#include "quic/stateless_reset.h"

static_assert(NGTCP2_VERSION_NUM == 0x000c01, "built against the wrong ngtcp2 headers");

namespace quic::detail {

using asio::use_awaitable;

namespace {

constexpr std::uint64_t maxDatagramFrameSize = 1220;
constexpr std::uint64_t defaultStreamWindow = 6 << 20;
constexpr std::uint64_t defaultConnWindow = 15 << 20;
constexpr std::int64_t kDefaultMaxIncomingStreams = 100;
// Packets that ask for an acknowledgement before one goes out at once
// (otherwise after the advertised maximum delay). The library's 2 means an
// acknowledgement for every read batch of a stream at a few packets per
// millisecond, and a wake-up of the sender for each; 20 is one every 4 ms at
// 50 Mbit/s. A gap in the packet numbers is still acknowledged at once, so
// loss recovery does not wait, and the sender's window follows the round
// trip it measures, delay included.
constexpr std::size_t ackThreshold = 20;
// Blocks of acknowledged and read stream data kept for reuse (1 MiB): enough
// that a busy connection's streams trade blocks with the pool rather than
// with malloc, little next to the receive windows.
constexpr std::size_t poolBlocks = 64;

// An IPv4 peer reached through an IPv6 socket appears as a mapped address.
net::Endpoint normalisePeer(const net::Endpoint& remote, const net::Endpoint& local) {
  if (remote.address().is_v4() && local.address().is_v6()) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()), remote.port()};
  }
  return remote;
}

bool endsHandshake(int liberr) {
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING:
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_CRYPTO:
      return true;
    default:
      return ngtcp2_err_is_fatal(liberr);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

ConnectionImpl::ConnectionImpl(Params p, bool server)
    : serial_(p.ex),
      pc_(std::move(p.pc)),
      cfg_(p.cfg),
      server_(server),
      local_(pc_->localAddr()),
      remote_(normalisePeer(p.remote, local_)),
      pool_(std::make_shared<BlockPool>(poolBlocks)),
      timer_(serial_.executor()),
      wake_(serial_.executor(), base::TimePoint::max()),
      lingerTimer_(serial_.executor()),
      closeTimer_(serial_.executor()),
      sendBuf_(maxUDPPayload) {
  connRef_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionImpl*>(ref->user_data)->conn_; };
  connRef_.user_data = this;
  // Plain UDP: send straight to the socket, many packets a call.
  if (auto* udp = dynamic_cast<net::UDPConn*>(pc_.get()); udp && udp->nativeHandle() >= 0) {
    batch_ = std::make_unique<SendBatch>(udp->nativeHandle());
  }
}

ConnectionImpl::~ConnectionImpl() {
  if (conn_) {
    cc_.reset();  // puts the library's own controller back first
    ngtcp2_conn_del(conn_);
  }
}

Error ConnectionImpl::initCommon(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = nowTs();
  s.max_tx_udp_payload_size = maxUDPPayload;
  s.no_tx_udp_payload_size_shaping = 1;
  // The library's handshake time-out counts from the start; ours counts
  // silence from the peer (see drive()), so a handshake that keeps
  // receiving on a slow, lossy path goes on.
  s.handshake_timeout = UINT64_MAX;
  s.no_pmtud = cfg_.disablePathMTUDiscovery ? 1 : 0;
  s.ack_thresh = ackThreshold;
  std::uint64_t sw = cfg_.streamReceiveWindow ? cfg_.streamReceiveWindow : defaultStreamWindow;
  std::uint64_t cw = cfg_.connectionReceiveWindow ? cfg_.connectionReceiveWindow : defaultConnWindow;
  // Initial equals maximum: the windows never grow.
  s.max_stream_window = sw;
  s.max_window = cw;

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = sw;
  p.initial_max_stream_data_bidi_remote = sw;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = cw;
  p.initial_max_streams_bidi =
      static_cast<std::uint64_t>(cfg_.maxIncomingStreams > 0 ? cfg_.maxIncomingStreams : kDefaultMaxIncomingStreams);
  p.initial_max_streams_uni = 0;
  if (server_) {
    // Hold credit back until the application admits the peer. The window
    // then stays at its initial size for the library (no auto-tuning), only
    // its credit grows.
    const auto streams = static_cast<std::uint64_t>(cfg_.initialIncomingStreams);
    if (cfg_.initialIncomingStreams > 0 && streams < p.initial_max_streams_bidi) {
      heldStreams_ = p.initial_max_streams_bidi - streams;
      p.initial_max_streams_bidi = streams;
    }
    if (cfg_.initialConnectionReceiveWindow > 0 && cfg_.initialConnectionReceiveWindow < cw) {
      heldWindow_ = cw - cfg_.initialConnectionReceiveWindow;
      p.initial_max_data = cfg_.initialConnectionReceiveWindow;
      s.max_window = cfg_.initialConnectionReceiveWindow;
    }
  }
  p.max_idle_timeout = toNs(cfg_.maxIdleTimeout);
  p.max_datagram_frame_size = cfg_.enableDatagrams ? maxDatagramFrameSize : 0;
  p.active_connection_id_limit = 4;
  return {};
}

Result<std::shared_ptr<ConnectionImpl>> ConnectionImpl::newClient(Params p, const std::string& serverName,
                                                                  const ClientTLSConfig& tls) {
  auto creds = clientCredentials(tls);
  if (!creds) return creds.error();
  auto c = std::make_shared<ConnectionImpl>(std::move(p), false);
  ngtcp2_settings s;
  ngtcp2_transport_params tp;
  c->initCommon(s, tp);
  ngtcp2_cid dcid, scid;
  dcid.datalen = cidLen;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = cidLen;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_path path{toAddr(c->local_), toAddr(c->remote_), nullptr};
  auto cb = callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &tp, nullptr, c.get());
  if (rv != 0) return Error::Format("quic: {}", ngtcp2_strerror(rv));
  if (auto e = c->tls_.initClient(*creds, serverName, tls.alpn, tls.insecure, &c->connRef_); e.failed()) return e;
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_.get());
  if (c->cfg_.keepAlivePeriod.count() > 0) ngtcp2_conn_set_keep_alive_timeout(c->conn_, toNs(c->cfg_.keepAlivePeriod));
  c->reader_ = std::make_unique<PacketReader>(c->pc_);
  return c;
}

Result<std::shared_ptr<ConnectionImpl>> ConnectionImpl::newServer(Params p, const ngtcp2_pkt_hd& hd,
                                                                  std::shared_ptr<Credentials> creds,
                                                                  const std::vector<std::string>& alpn,
                                                                  std::weak_ptr<ConnectionOwner> owner,
                                                                  const ngtcp2_cid* retriedFrom) {
  auto c = std::make_shared<ConnectionImpl>(std::move(p), true);
  ngtcp2_settings s;
  ngtcp2_transport_params tp;
  c->initCommon(s, tp);
  if (retriedFrom) {
    // The client proved its address: no amplification limit, and the
    // transport parameters tell it which Retry we sent.
    tp.original_dcid = *retriedFrom;
    tp.retry_scid = hd.dcid;
    tp.retry_scid_present = 1;
    s.token = hd.token;
  } else {
    tp.original_dcid = hd.dcid;
  }
  ngtcp2_cid scid;
  scid.datalen = cidLen;
  randomBytes(scid.data, scid.datalen);
  if (!statelessResetToken(c->cfg_.statelessResetKey, scid, tp.stateless_reset_token)) {
    return Error::New("quic: cannot derive a stateless reset token");
  }
  tp.stateless_reset_token_present = 1;
  ngtcp2_path path{toAddr(c->local_), toAddr(c->remote_), nullptr};
  auto cb = callbacks(true);
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &tp, nullptr, c.get());
  if (rv != 0) return Error::Format("quic: {}", ngtcp2_strerror(rv));
  if (auto e = c->tls_.initServer(std::move(creds), alpn, &c->connRef_); e.failed()) return e;
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_.get());
  if (c->cfg_.keepAlivePeriod.count() > 0) ngtcp2_conn_set_keep_alive_timeout(c->conn_, toNs(c->cfg_.keepAlivePeriod));
  c->owner_ = std::move(owner);
  if (auto o = c->owner_.lock()) {
    for (auto* id : std::array<const ngtcp2_cid*, 2>{&hd.dcid, &scid}) {
      c->cids_.push_back(cidKey(*id));
      o->addConnectionID(c->cids_.back(), c);
    }
  }
  // Runs from the first delivery on: until the client's Initial has been
  // read there are no keys to write with.
  return c;
}

// ---------------------------------------------------------------------------
// Running

void ConnectionImpl::start() {
  started_ = running_ = true;
  heardAt_ = nowTs();
  spawn(drive());
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Error> ConnectionImpl::runClient() {
  auto self = shared_from_this();
  // A caller that gives up on the dial (a client stopping, a reconnection
  // abandoned) would otherwise leave the attempt sending until its time-out
  // and the server holding its half of it as long: the cancellation ends the
  // wait instead of throwing out of it, and the attempt is closed first.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto err = co_await detail::onSerial(self->serial_, [](std::shared_ptr<ConnectionImpl> self) -> Task<Error> {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    self->start();
    self->spawn(self->readLoop());
    while (!self->handshakeDone_ && !self->closed_ && cancellation.cancelled() == asio::cancellation_type::none) {
      co_await self->handshakeWait_.wait(self->serial_.executor(), base::noDeadline);
    }
    co_return self->closed_ ? self->closeErr_ : Error{};
  }(self));
  // Also when the handshake completed as the cancellation came: the caller
  // takes no connection, so none may be left running.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_await self->stop();
    err = Error::FromCode(asio::error::operation_aborted);
  }
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return err;
}
VELMORIC_LOCAL_FRAMES_END

Task<void> ConnectionImpl::readLoop() {
  auto* self = this;
  PacketReader::Sink sink = [c = self](std::span<const std::uint8_t> pkt, const net::Endpoint& from) {
    c->onPacket(pkt, from);
  };
  while (!self->finished_) {
    auto err = co_await self->reader_->readSome(sink);
    if (self->finished_) break;
    if (err.failed()) {
      if (base::isTimeout(err) && !self->reader_->woken()) {
        self->pc_->setReadDeadline(base::noDeadline);
        continue;
      }
      self->terminate(CloseInfo{}, err, nullptr);
      self->finish();
      break;
    }
  }
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<void> ConnectionImpl::stop() {
  co_await base::runOn(serial_.executor(), [](std::shared_ptr<ConnectionImpl> self) -> Task<bool> {
    // A caller cancelled meanwhile (a dial given up) still waits for the
    // close and the tasks: a cancellation only cuts a wait short.
    co_await asio::this_coro::throw_if_cancelled(false);
    self->stopping_ = true;
    if (!self->closed_) {
      if (!self->closing_) self->closing_ = PendingClose{0, {}};
      if (self->conn_ && self->started_) {
        self->closeNow();
      } else {
        // Never ran (a server connection whose first packets have not been
        // handed over yet): there is no one to tell.
        self->terminate(CloseInfo{}, errServerClosed(), nullptr);
      }
    }
    // The close has been written or is being written by a task of ours;
    // the linger that would repeat it is cut short.
    self->lingerTimer_.cancel();
    self->closeTimer_.cancel();
    co_await self->tasks_.join(self->serial_.executor());
    self->finish();
    co_return true;
  }(shared_from_this()));
}
VELMORIC_LOCAL_FRAMES_END

void ConnectionImpl::deliver(PacketBatch batch, std::shared_ptr<PacketBatchPool> pool) {
  batchesQueued_.fetch_add(1, std::memory_order_relaxed);
  post([self = shared_from_this(), batch = std::move(batch), pool = std::move(pool)]() mutable {
    self->batchesQueued_.fetch_sub(1, std::memory_order_relaxed);
    for (auto& p : batch.packets) self->onPacket(batch.packet(p), p.from);
    if (!self->started_) self->start();
    if (pool) pool->give(std::move(batch));
  });
}

void ConnectionImpl::onPacket(std::span<const std::uint8_t> pkt, const net::Endpoint& from) {
  // The listener has looked already; a client's own socket takes anything.
  if (!decodePacketHeader(pkt, cidLen)) return;
  if (closed_) {
    auto now = nowTs();
    if (!finished_ && !closePkt_.empty() && now - lastCloseSent_ >= 5 * NGTCP2_MILLISECONDS) {
      lastCloseSent_ = now;
      spawn(sendFinal(closePkt_, closeTo_));
    }
    return;
  }
  ngtcp2_path path{toAddr(local_), toAddr(from), nullptr};
  ngtcp2_pkt_info pi{};
  // Hearing from the peer is a packet the library decrypted and took,
  // whatever else came in.
  auto idleBefore = idleExpiry(conn_);
  auto now = nowTs();
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), now);
  if (rv == 0 && idleExpiry(conn_) != idleBefore) heardAt_ = now;
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DISCARD_PKT) return;
    // Until the handshake completes nothing proves who sent a packet:
    // Initial and Version Negotiation packets can be forged by anyone who
    // saw our connection ids. One the library refuses is dropped, and the
    // real peer's packets may still come. Only the library's own end
    // states and the TLS handshake's failures end the attempt; afterwards
    // the library discards whatever fails authentication, so what it
    // reports comes from the peer.
    if (!handshakeDone_ && !endsHandshake(rv)) return;
    fail(rv);
    return;
  }
  kick();
}

void ConnectionImpl::kick() {
  kicked_ = true;
  if (waiting_) wake_.cancel();
}

void ConnectionImpl::armTimer(ngtcp2_tstamp expiry) {
  // Most runs of the writer (an acknowledgement read, a stream written to)
  // leave the deadline where it was: re-arming would cost a system call.
  if (expiry == armedAt_) return;
  armedAt_ = expiry;
  timer_.expires_at(fromTs(expiry));  // the wait for the old deadline ends as stale
  timer_.async_wait([weak = weak_from_this(), gen = ++timerGen_](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || gen != self->timerGen_) return;
    self->armedAt_ = UINT64_MAX;
    self->kick();
  });
}

Task<void> ConnectionImpl::drive() {
  auto* self = this;
  while (!self->closed_) {
    auto now = nowTs();
    if (!self->handshakeDone_ && self->handshakeExpiry() <= now) {
      self->fail(NGTCP2_ERR_HANDSHAKE_TIMEOUT);
      break;
    }
    if (ngtcp2_conn_get_expiry(self->conn_) <= now) {
      int rv = ngtcp2_conn_handle_expiry(self->conn_, now);
      if (rv != 0) self->fail(rv);
      if (self->closed_) break;
    }
    co_await self->writePackets();
    if (self->closing_ && !self->closed_ && self->streamsFlushed()) self->closeNow();
    if (self->closed_) break;
    if (self->kicked_) continue;
    auto expiry = std::min(ngtcp2_conn_get_expiry(self->conn_), self->pacingAt_);
    if (!self->handshakeDone_) expiry = std::min(expiry, self->handshakeExpiry());
    self->armTimer(expiry);
    self->waiting_ = true;
    co_await self->wake_.async_wait(asio::as_tuple(use_awaitable));
    self->waiting_ = false;
  }
  self->running_ = false;
}

// ---------------------------------------------------------------------------
// Streams

std::shared_ptr<StreamImpl> ConnectionImpl::addStream(std::int64_t id) {
  auto s = std::make_shared<StreamImpl>(shared_from_this(), id);
  streams_[id] = s;
  return s;
}

Result<std::shared_ptr<Stream>> ConnectionImpl::tryOpen() {
  if (closed_) return closeErr_;
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return errTooManyOpenStreams();
  if (rv != 0) return Error::Format("quic: {}", ngtcp2_strerror(rv));
  return std::shared_ptr<Stream>(addStream(id));
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Result<std::shared_ptr<Stream>>> ConnectionImpl::openStream() {
  auto self = shared_from_this();
  co_return co_await detail::onSerial(
      self->serial_, [](std::shared_ptr<ConnectionImpl> self) -> Task<Result<std::shared_ptr<Stream>>> {
        co_return self->tryOpen();
      }(self));
}

Task<Result<std::shared_ptr<Stream>>> ConnectionImpl::openStreamSync(base::Duration limit) {
  auto self = shared_from_this();
  auto deadline = base::Clock::now() + limit;
  co_return co_await detail::onSerial(
      self->serial_,
      [](std::shared_ptr<ConnectionImpl> self, base::TimePoint deadline) -> Task<Result<std::shared_ptr<Stream>>> {
        for (;;) {
          auto r = self->tryOpen();
          if (r || !r.error().is(errTooManyOpenStreams())) co_return r;
          if (base::Clock::now() >= deadline) co_return base::timeout();
          co_await self->openWait_.wait(self->serial_.executor(), deadline);
        }
      }(self, deadline));
}

Task<Result<std::shared_ptr<Stream>>> ConnectionImpl::acceptStream() {
  auto self = shared_from_this();
  co_return co_await detail::onSerial(
      self->serial_, [](std::shared_ptr<ConnectionImpl> self) -> Task<Result<std::shared_ptr<Stream>>> {
        for (;;) {
          if (!self->acceptQueue_.empty()) {
            auto s = std::move(self->acceptQueue_.front());
            self->acceptQueue_.pop_front();
            co_return std::shared_ptr<Stream>(std::move(s));
          }
          if (self->closed_) co_return self->closeErr_;
          co_await self->acceptWait_.wait(self->serial_.executor(), base::noDeadline);
        }
      }(self));
}
VELMORIC_LOCAL_FRAMES_END

// ---------------------------------------------------------------------------
// Datagrams

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Error> ConnectionImpl::sendMessage(std::span<const std::uint8_t> payload) {
  auto self = shared_from_this();
  co_return co_await detail::onSerial(
      self->serial_, [](std::shared_ptr<ConnectionImpl> self, std::span<const std::uint8_t> payload) -> Task<Error> {
        for (;;) {
          if (self->closed_) co_return self->closeErr_;
          if (self->dgramOut_.size() < datagramSendQueue) break;
          co_await self->dgramSendWait_.wait(self->serial_.executor(), base::noDeadline);
        }
        auto* tp = ngtcp2_conn_get_remote_transport_params(self->conn_);
        std::int64_t max = tp ? maxDatagramPayload(tp->max_datagram_frame_size) : 0;
        if (static_cast<std::int64_t>(payload.size()) > max) co_return messageTooLarge(max);
        self->dgramOut_.emplace_back(payload.begin(), payload.end());
        self->kick();
        co_return Error{};
      }(self, payload));
}

Task<Result<std::vector<std::uint8_t>>> ConnectionImpl::receiveMessage() {
  auto self = shared_from_this();
  co_return co_await detail::onSerial(
      self->serial_, [](std::shared_ptr<ConnectionImpl> self) -> Task<Result<std::vector<std::uint8_t>>> {
        for (;;) {
          if (!self->dgramIn_.empty()) {
            auto m = std::move(self->dgramIn_.front());
            self->dgramIn_.pop_front();
            co_return m;
          }
          if (self->closed_) co_return self->closeErr_;
          co_await self->dgramRecvWait_.wait(self->serial_.executor(), base::noDeadline);
        }
      }(self));
}
VELMORIC_LOCAL_FRAMES_END

// ---------------------------------------------------------------------------
// Congestion control

void ConnectionImpl::grantFullCredit() {
  post([self = shared_from_this()] {
    if (self->closed_ || (self->heldStreams_ == 0 && self->heldWindow_ == 0)) return;
    if (self->heldStreams_ > 0) ngtcp2_conn_extend_max_streams_bidi(self->conn_, self->heldStreams_);
    if (self->heldWindow_ > 0) ngtcp2_conn_extend_max_offset(self->conn_, self->heldWindow_);
    self->heldStreams_ = self->heldWindow_ = 0;
    self->kick();
  });
}

void ConnectionImpl::setCongestionControl(std::shared_ptr<congestion::CongestionControl> cc) {
  post([self = shared_from_this(), cc = std::move(cc)]() mutable {
    if (self->closed_ || !cc) return;
    if (self->cc_) {
      self->cc_->replace(std::move(cc), nowTs());
      return;
    }
    auto hook = CcHook::install(self->conn_, std::move(cc), nowTs());
    if (hook) self->cc_ = std::move(hook);
    self->kick();
  });
}

}  // namespace quic::detail
