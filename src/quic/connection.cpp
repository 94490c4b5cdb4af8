#include "quic/connection.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/version.h>

#include <gnutls/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <cstring>

#include "net/udp_conn.h"
#include "quic/cc_hook.h"
#include "quic/errors.h"
#include "quic/packet_header.h"
#include "quic/packet_reader.h"
#include "quic/send_batch.h"
#include "quic/stateless_reset.h"

static_assert(NGTCP2_VERSION_NUM == 0x000c01, "built against the wrong ngtcp2 headers");

namespace quic::detail {

using asio::use_awaitable;

namespace {

// Short header: 1 + 8 (connection id) + up to 4 (packet number) + 16 (AEAD tag)
// = 29 bytes; a DATAGRAM frame of the largest payload a peer advertising 1220
// accepts takes 1220. 1252 leaves room for both in every packet.
constexpr std::size_t kMaxUdpPayload = 1252;
constexpr std::size_t kCidLen = 8;
constexpr std::uint64_t kMaxDatagramFrameSize = 1220;
constexpr std::uint64_t kDefaultStreamWindow = 6 << 20;
constexpr std::uint64_t kDefaultConnWindow = 15 << 20;
constexpr std::int64_t kDefaultMaxIncomingStreams = 100;
// How far a writer may run ahead of the packets.
constexpr std::uint64_t kMaxUnsent = 256 << 10;
constexpr std::size_t kWriteChunk = 16 << 10;
constexpr std::size_t kRecvChunk = 64 << 10;
constexpr int kMaxBurst = 64;
// Datagrams are batched like stream data: a sender queues them without
// waiting for the packer, which packs as many as the pacer allows in one go,
// so a burst leaves in a few system calls instead of one wake-up each. The
// receiving queue holds a burst of that size while its reader catches up.
constexpr std::size_t kSendQueue = 256;
constexpr std::size_t kRecvQueue = 1024;

ngtcp2_tstamp toTs(base::TimePoint t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
ngtcp2_tstamp nowTs() { return toTs(base::Clock::now()); }
base::TimePoint fromTs(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return base::TimePoint::max();
  return base::TimePoint(std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(ts)));
}
std::uint64_t toNs(base::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

ngtcp2_addr toAddr(const net::Endpoint& ep) {
  return ngtcp2_addr{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(ep.data())),
                     static_cast<ngtcp2_socklen>(ep.size())};
}
net::Endpoint fromAddr(const ngtcp2_addr& a) {
  net::Endpoint ep;
  if (a.addrlen > 0 && a.addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  return ep;
}

std::string cidKey(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

void randomBytes(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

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

Error streamCanceled(std::int64_t id, bool remote, std::uint64_t code) {
  return Error::Format("stream {} canceled by {} with error code {}", id, remote ? "remote" : "local", code);
}

}  // namespace

// ---------------------------------------------------------------------------
// ngtcp2 callbacks

struct ConnectionImpl::Cb {
  static ConnectionImpl* self(void* user) { return static_cast<ConnectionImpl*>(user); }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionImpl*>(ref->user_data)->conn_;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
    randomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    auto* c = self(user);
    if (c->server_) {
      // The listener answers for ids it forgets with this token.
      std::uint8_t t[NGTCP2_STATELESS_RESET_TOKENLEN];
      if (!statelessResetToken(c->cfg_.statelessResetKey, *cid, t)) return NGTCP2_ERR_CALLBACK_FAILURE;
      std::memcpy(token, t, sizeof t);
    } else {
      randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    }
    if (c->owner_) {
      auto key = cidKey(*cid);
      c->cids_.push_back(key);
      c->owner_->addConnectionId(key, c->shared_from_this());
    }
    return 0;
  }

  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* c = self(user);
    if (c->owner_) {
      auto key = cidKey(*cid);
      std::erase(c->cids_, key);
      c->owner_->removeConnectionId(key);
    }
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    auto* c = self(user);
    c->handshakeDone_ = true;
    c->handshakeWait_.notifyAll();
    if (c->owner_) c->owner_->handshakeDone(c->shared_from_this());
    return 0;
  }

  static int streamOpen(ngtcp2_conn* conn, std::int64_t id, void* user) {
    auto* c = self(user);
    if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn, id)) return 0;
    c->acceptQueue_.push_back(c->addStream(id));
    c->acceptWait_.notifyAll();
    return 0;
  }

  static StreamImpl* find(void* user, std::int64_t id) {
    auto* c = self(user);
    auto it = c->streams_.find(id);
    return it == c->streams_.end() ? nullptr : it->second.get();
  }

  static int recvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t len, void* user, void*) {
    if (auto* s = find(user, id)) {
      s->onData(data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    } else {
      // Nobody will read it: give the credit back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
    }
    return 0;
  }

  static int ackedStreamDataOffset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                                   void*) {
    if (auto* s = find(user, id)) s->onAcked(offset, len);
    return 0;
  }

  static int streamClose(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
    auto* c = self(user);
    auto it = c->streams_.find(id);
    if (it != c->streams_.end()) {
      auto s = it->second;
      c->streams_.erase(it);
      std::erase(c->sendQueue_, s.get());
      s->queued_ = false;
      // Everything sent was acknowledged or abandoned.
      s->sbuf_.clear();
      s->sIdx_ = s->sOff_ = 0;
      if (s->wErr_.ok() && !s->finRequested_) s->wErr_ = Error::Format("stream {} is closed", id);
      s->wWait_.notifyAll();
      if (!s->rFin_ && s->rErr_.ok()) s->rErr_ = Error::Format("stream {} is closed", id);
      s->rWait_.notifyAll();
    }
    if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    return 0;
  }

  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    if (auto* s = find(user, id)) s->onReset(code);
    return 0;
  }

  static int extendMaxLocalStreamsBidi(ngtcp2_conn*, std::uint64_t, void* user) {
    self(user)->openWait_.notifyAll();
    return 0;
  }

  static int extendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    if (auto* s = find(user, id)) {
      s->blocked_ = false;
      self(user)->schedule(s);
    }
    return 0;
  }

  static int recvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
    auto* c = self(user);
    if (c->dgramIn_.size() >= kRecvQueue) return 0;  // full: dropped
    c->dgramIn_.emplace_back(data, data + len);
    c->dgramRecvWait_.notifyAll();
    return 0;
  }

  static int recvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    self(user)->statelessReset_ = true;
    return 0;
  }

  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = handshakeCompleted;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = ackedStreamDataOffset;
    cb.stream_open = streamOpen;
    cb.stream_close = streamClose;
    cb.extend_max_local_streams_bidi = extendMaxLocalStreamsBidi;
    cb.rand = rand;
    cb.get_new_connection_id = newConnectionId;
    cb.remove_connection_id = removeConnectionId;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.stream_reset = streamReset;
    cb.extend_max_stream_data = extendMaxStreamData;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.recv_datagram = recvDatagram;
    cb.recv_stateless_reset = recvStatelessReset;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return cb;
  }
};

// ---------------------------------------------------------------------------
// Construction

ConnectionImpl::ConnectionImpl(Params p, bool server)
    : serial_(p.ex),
      pc_(std::move(p.pc)),
      cfg_(p.cfg),
      server_(server),
      local_(pc_->localAddr()),
      remote_(normalisePeer(p.remote, local_)),
      timer_(serial_.executor()),
      sendBuf_(kMaxUdpPayload) {
  connRef_.get_conn = Cb::getConn;
  connRef_.user_data = this;
  // Plain UDP: send straight to the socket, many packets a call.
  if (auto* udp = dynamic_cast<net::UdpConn*>(pc_.get()); udp && udp->nativeHandle() >= 0) {
    batch_ = std::make_unique<SendBatch>(udp->nativeHandle(), kMaxUdpPayload);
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
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.no_tx_udp_payload_size_shaping = 1;
  // The library's handshake time-out counts from the start; ours counts
  // silence from the peer (see drive()), so a handshake that keeps
  // receiving on a slow, lossy path goes on.
  s.handshake_timeout = UINT64_MAX;
  s.no_pmtud = cfg_.disablePathMTUDiscovery ? 1 : 0;
  std::uint64_t sw = cfg_.streamReceiveWindow ? cfg_.streamReceiveWindow : kDefaultStreamWindow;
  std::uint64_t cw = cfg_.connectionReceiveWindow ? cfg_.connectionReceiveWindow : kDefaultConnWindow;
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
  p.max_datagram_frame_size = cfg_.enableDatagrams ? kMaxDatagramFrameSize : 0;
  p.active_connection_id_limit = 4;
  return {};
}

Result<std::shared_ptr<ConnectionImpl>> ConnectionImpl::newClient(Params p, const std::string& serverName,
                                                                  const ClientTlsConfig& tls) {
  auto creds = clientCredentials(tls);
  if (!creds) return creds.error();
  auto c = std::make_shared<ConnectionImpl>(std::move(p), false);
  ngtcp2_settings s;
  ngtcp2_transport_params tp;
  c->initCommon(s, tp);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_path path{toAddr(c->local_), toAddr(c->remote_), nullptr};
  auto cb = Cb::table(false);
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
                                                                  std::shared_ptr<ConnectionOwner> owner,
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
  scid.datalen = kCidLen;
  randomBytes(scid.data, scid.datalen);
  if (!statelessResetToken(c->cfg_.statelessResetKey, scid, tp.stateless_reset_token)) {
    return Error::New("quic: cannot derive a stateless reset token");
  }
  tp.stateless_reset_token_present = 1;
  ngtcp2_path path{toAddr(c->local_), toAddr(c->remote_), nullptr};
  auto cb = Cb::table(true);
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &tp, nullptr, c.get());
  if (rv != 0) return Error::Format("quic: {}", ngtcp2_strerror(rv));
  if (auto e = c->tls_.initServer(std::move(creds), alpn, &c->connRef_); e.failed()) return e;
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_.get());
  if (c->cfg_.keepAlivePeriod.count() > 0) ngtcp2_conn_set_keep_alive_timeout(c->conn_, toNs(c->cfg_.keepAlivePeriod));
  c->owner_ = std::move(owner);
  for (auto* id : std::array<const ngtcp2_cid*, 2>{&hd.dcid, &scid}) {
    c->cids_.push_back(cidKey(*id));
    c->owner_->addConnectionId(c->cids_.back(), c);
  }
  // Runs from the first delivery on: until the client's Initial has been
  // read there are no keys to write with.
  return c;
}

// ---------------------------------------------------------------------------
// Running

template <class F>
void ConnectionImpl::post(F&& f) {
  asio::dispatch(serial_.executor(), std::forward<F>(f));
}

void ConnectionImpl::start() {
  started_ = running_ = true;
  heardAt_ = nowTs();
  asio::co_spawn(serial_.executor(), drive(shared_from_this()), asio::detached);
}

Task<Error> ConnectionImpl::runClient() {
  auto self = shared_from_this();
  co_return co_await detail::onSerial(self->serial_, [](std::shared_ptr<ConnectionImpl> self) -> Task<Error> {
    self->start();
    asio::co_spawn(self->serial_.executor(), readLoop(self), asio::detached);
    while (!self->handshakeDone_ && !self->closed_) {
      co_await self->handshakeWait_.wait(self->serial_.executor(), base::noDeadline);
    }
    co_return self->closed_ ? self->closeErr_ : Error{};
  }(self));
}

Task<void> ConnectionImpl::readLoop(std::shared_ptr<ConnectionImpl> self) {
  PacketReader::Sink sink = [c = self.get()](std::span<const std::uint8_t> pkt, const net::Endpoint& from) {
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

void ConnectionImpl::deliver(std::vector<Packet> pkts) {
  post([self = shared_from_this(), pkts = std::move(pkts)] {
    for (auto& p : pkts) self->onPacket(p.data, p.from);
    if (!self->started_) self->start();
  });
}

void ConnectionImpl::onPacket(std::span<const std::uint8_t> pkt, const net::Endpoint& from) {
  // The listener has looked already; a client's own socket takes anything.
  if (!decodePacketHeader(pkt, kCidLen)) return;
  if (closed_) {
    auto now = nowTs();
    if (!finished_ && !closePkt_.empty() && now - lastCloseSent_ >= 5 * NGTCP2_MILLISECONDS) {
      lastCloseSent_ = now;
      asio::co_spawn(serial_.executor(), sendFinal(shared_from_this(), closePkt_, closeTo_), asio::detached);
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
  if (waiting_) timer_.cancel();
}

Task<void> ConnectionImpl::drive(std::shared_ptr<ConnectionImpl> self) {
  while (!self->closed_) {
    co_await self->writePackets();
    if (self->closing_ && !self->closed_ && self->streamsFlushed()) self->closeNow();
    if (self->closed_) break;
    if (self->kicked_) continue;
    auto expiry = std::min(ngtcp2_conn_get_expiry(self->conn_), self->pacingAt_);
    if (!self->handshakeDone_) expiry = std::min(expiry, self->handshakeExpiry());
    self->timer_.expires_at(fromTs(expiry));
    self->waiting_ = true;
    co_await self->timer_.async_wait(asio::as_tuple(use_awaitable));
    self->waiting_ = false;
    if (self->closed_) break;
    auto now = nowTs();
    if (!self->handshakeDone_ && self->handshakeExpiry() <= now) {
      self->fail(NGTCP2_ERR_HANDSHAKE_TIMEOUT);
      break;
    }
    if (ngtcp2_conn_get_expiry(self->conn_) <= now) {
      int rv = ngtcp2_conn_handle_expiry(self->conn_, now);
      if (rv != 0) self->fail(rv);
    }
  }
  self->running_ = false;
}

Task<void> ConnectionImpl::writePackets() {
  kicked_ = false;
  pacingAt_ = UINT64_MAX;
  int i = 0;
  for (; i < kMaxBurst && !closed_; ++i) {
    auto ts = nowTs();
    if (cc_) pacingAt_ = cc_->gate(ts);
    net::Endpoint to;
    std::size_t n = writeOne(ts, to);
    if (n == 0 || closed_) break;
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
  if (i == kMaxBurst) kicked_ = true;  // more may be waiting: come back after other work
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
        if (!accepted && !dgramOut_.empty() && ++dgramMisses_ > 2) {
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
    // Writing can close the stream (its callback drops it from streams_ and
    // from the queue): keep it alive and look before popping.
    std::shared_ptr<StreamImpl> keep;
    if (s) {
      if (auto it = streams_.find(s->id_); it != streams_.end()) keep = it->second;
      sid = s->id_;
      vcnt = s->unsent(vec.data(), vec.size());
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
  if (dgramOut_.size() == kSendQueue) dgramSendWait_.notifyAll();
  dgramOut_.pop_front();
}

void ConnectionImpl::schedule(StreamImpl* s) {
  if (closed_ || s->queued_ || s->blocked_ || !s->wantsToSend()) return;
  s->queued_ = true;
  sendQueue_.push_back(s);
  kick();
}

// ---------------------------------------------------------------------------
// Ending

void ConnectionImpl::fail(int liberr) {
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  CloseInfo info;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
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
      info.reason.assign(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
      terminate(std::move(info), closeError(info), nullptr);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      info.idleTimeout = true;
      terminate(std::move(info), errIdleTimeout(), nullptr);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      info.idleTimeout = true;
      terminate(std::move(info), errHandshakeTimeout(), nullptr);
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate(std::move(info), Error::New("quic: connection dropped"), nullptr);
      return;
    case NGTCP2_ERR_CRYPTO: {
      auto alert = ngtcp2_conn_get_tls_alert(conn_);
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

void ConnectionImpl::sendClose(const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::uint8_t> pkt(kMaxUdpPayload);
  auto nw = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt.data(), pkt.size(), &ccerr, nowTs());
  if (nw <= 0) return;
  pkt.resize(static_cast<std::size_t>(nw));
  closeTo_ = ps.path.remote.addrlen ? fromAddr(ps.path.remote) : remote_;
  closePkt_ = pkt;
  lastCloseSent_ = nowTs();
  asio::co_spawn(serial_.executor(), sendFinal(shared_from_this(), std::move(pkt), closeTo_), asio::detached);
}

Task<void> ConnectionImpl::linger(std::shared_ptr<ConnectionImpl> self, base::Duration d) {
  asio::steady_timer t(self->serial_.executor(), d);
  co_await t.async_wait(asio::as_tuple(use_awaitable));
  self->finish();
}

void ConnectionImpl::finish() {
  if (finished_) return;
  finished_ = true;
  if (owner_) {
    owner_->connectionEnded(shared_from_this());
    for (auto& cid : cids_) owner_->removeConnectionId(cid);
    cids_.clear();
    owner_.reset();
  } else if (reader_) {
    // Wake our reader; the packet connection stays the caller's.
    reader_->wake();
  }
}

Task<void> ConnectionImpl::sendFinal(std::shared_ptr<ConnectionImpl> self, std::vector<std::uint8_t> pkt,
                                     net::Endpoint to) {
  co_await self->pc_->writeTo(pkt, to);
}

void ConnectionImpl::terminate(CloseInfo info, Error err, const ngtcp2_connection_close_error* ccerr) {
  if (closed_) return;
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
  if (waiting_) timer_.cancel();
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
  if (closePkt_.empty()) {
    finish();
    return;
  }
  auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  auto d = std::clamp<base::Duration>(3 * pto, std::chrono::milliseconds(50), std::chrono::seconds(10));
  asio::co_spawn(serial_.executor(), linger(shared_from_this(), d), asio::detached);
}

void ConnectionImpl::shutdown() {
  post([self = shared_from_this()] {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    self->terminate(CloseInfo{}, errServerClosed(), &ccerr);
  });
}

Error ConnectionImpl::closeWithError(std::uint64_t code, std::string reason) {
  if (code >= (std::uint64_t{1} << 62)) return Error::Format("quic: error code {} is not a 62-bit number", code);
  post([self = shared_from_this(), code, reason = std::move(reason)]() mutable {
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
    auto limit = std::clamp<base::Duration>(3 * pto, std::chrono::milliseconds(100), std::chrono::seconds(2));
    asio::co_spawn(self->serial_.executor(), closeAfter(self, limit), asio::detached);
    self->kick();
  });
  return {};
}

ngtcp2_tstamp ConnectionImpl::handshakeExpiry() const { return heardAt_ + toNs(cfg_.handshakeIdleTimeout); }

bool ConnectionImpl::streamsFlushed() const {
  for (auto& [id, s] : streams_) {
    if (s->wErr_.failed()) continue;  // abandoned: nothing more will go
    if (s->unsentBytes() > 0 || (s->finRequested_ && !s->finSent_) || s->sAcked_ < s->sEnd_) return false;
  }
  return true;
}

void ConnectionImpl::closeNow() {
  if (closed_ || !closing_) return;
  const auto& [code, reason] = *closing_;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  CloseInfo info{false, true, false, code, reason};
  auto err = closeError(info);
  terminate(std::move(info), std::move(err), &ccerr);
}

Task<void> ConnectionImpl::closeAfter(std::shared_ptr<ConnectionImpl> self, base::Duration d) {
  asio::steady_timer t(self->serial_.executor(), d);
  co_await t.async_wait(asio::as_tuple(use_awaitable));
  self->closeNow();
}

std::optional<CloseInfo> ConnectionImpl::closeInfo() const {
  std::lock_guard lk(infoMu_);
  return info_;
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

// ---------------------------------------------------------------------------
// Datagrams

Task<Error> ConnectionImpl::sendMessage(std::span<const std::uint8_t> payload) {
  auto self = shared_from_this();
  co_return co_await detail::onSerial(
      self->serial_, [](std::shared_ptr<ConnectionImpl> self, std::span<const std::uint8_t> payload) -> Task<Error> {
        for (;;) {
          if (self->closed_) co_return self->closeErr_;
          if (self->dgramOut_.size() < kSendQueue) break;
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

// ---------------------------------------------------------------------------
// StreamImpl

StreamImpl::StreamImpl(std::shared_ptr<ConnectionImpl> conn, std::int64_t id) : conn_(std::move(conn)), id_(id) {}

template <class F>
void StreamImpl::onStrand(F&& f) {
  asio::dispatch(conn_->serial_.executor(), std::forward<F>(f));
}

Task<net::IoResult> StreamImpl::read(std::span<std::uint8_t> buf) {
  co_return co_await detail::onSerial(conn_->serial_, readOnStrand(buf));
}

Task<net::IoResult> StreamImpl::write(std::span<const std::uint8_t> buf) {
  co_return co_await detail::onSerial(conn_->serial_, writeOnStrand(buf));
}

Task<net::IoResult> StreamImpl::readOnStrand(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    // What arrived before the connection ended is still read; a reset or a
    // cancelled read has dropped it already.
    if (rBuffered_ > 0) {
      std::size_t n = 0;
      while (n < buf.size() && n < rBuffered_) {
        auto& front = rbuf_.front();
        std::size_t k = std::min(buf.size() - n, front.size() - rHead_);
        std::memcpy(buf.data() + n, front.data() + rHead_, k);
        n += k;
        rHead_ += k;
        if (rHead_ == front.size()) {
          // The last chunk is kept for the next packets.
          if (rbuf_.size() == 1) {
            front.clear();
          } else {
            rbuf_.pop_front();
          }
          rHead_ = 0;
        }
      }
      rBuffered_ -= n;
      if (!conn_->closed_) {
        ngtcp2_conn_extend_max_stream_offset(conn_->conn_, id_, n);
        ngtcp2_conn_extend_max_offset(conn_->conn_, n);
        conn_->kick();
      }
      co_return net::IoResult{n, {}};
    }
    if (rErr_.failed()) co_return net::IoResult{0, rErr_};
    if (rFin_) co_return net::IoResult{0, base::eof()};
    if (buf.empty()) co_return net::IoResult{};
    if (rDeadline_ != base::noDeadline && base::Clock::now() >= rDeadline_) co_return net::IoResult{0, base::timeout()};
    if (rDirect_.data() != nullptr) {
      // Another read waits already and takes what comes first.
      co_await rWait_.wait(conn_->serial_.executor(), rDeadline_);
      continue;
    }
    // What arrives while we wait goes straight into the caller's buffer
    // instead of through rbuf_: one copy fewer on the way to the socket.
    struct Direct {
      StreamImpl* s;
      explicit Direct(StreamImpl* s, std::span<std::uint8_t> buf) : s(s) { s->rDirect_ = buf, s->rDirectN_ = 0; }
      // Also when the waiting frame is destroyed: nothing may write there then.
      ~Direct() { s->rDirect_ = {}, s->rDirectN_ = 0; }
    };
    std::size_t n = 0;
    {
      Direct direct(this, buf);
      co_await rWait_.wait(conn_->serial_.executor(), rDeadline_);
      n = rDirectN_;
    }
    if (n == 0) continue;
    if (conn_->closed_) continue;  // rErr_ is set: the bytes go with the connection
    if (rErr_.failed()) {
      // Abandoned while the bytes were on their way: they are only credit.
      ngtcp2_conn_extend_max_offset(conn_->conn_, n);
      continue;
    }
    ngtcp2_conn_extend_max_stream_offset(conn_->conn_, id_, n);
    ngtcp2_conn_extend_max_offset(conn_->conn_, n);
    conn_->kick();
    co_return net::IoResult{n, {}};
  }
}

Task<net::IoResult> StreamImpl::writeOnStrand(std::span<const std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (wErr_.failed()) co_return net::IoResult{0, wErr_};
    if (finRequested_) co_return net::IoResult{0, Error::Format("write on closed stream {}", id_)};
    if (buf.empty()) co_return net::IoResult{};
    if (unsentBytes() < kMaxUnsent) break;
    if (wDeadline_ != base::noDeadline && base::Clock::now() >= wDeadline_) co_return net::IoResult{0, base::timeout()};
    co_await wWait_.wait(conn_->serial_.executor(), wDeadline_);
  }
  // Fill the last chunk only within its capacity: packets in flight may
  // still point into it.
  std::size_t off = 0;
  if (!sbuf_.empty()) {
    auto& back = sbuf_.back();
    std::size_t room = back.capacity() - back.size();
    std::size_t k = std::min(room, buf.size());
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
    off = k;
  }
  if (off < buf.size()) {
    std::vector<std::uint8_t> chunk;
    chunk.reserve(std::max(kWriteChunk, buf.size() - off));
    chunk.insert(chunk.end(), buf.begin() + static_cast<std::ptrdiff_t>(off), buf.end());
    sbuf_.push_back(std::move(chunk));
  }
  sEnd_ += buf.size();
  conn_->schedule(this);
  co_return net::IoResult{buf.size(), {}};
}

Error StreamImpl::close() {
  onStrand([self = shared_from_this()] {
    if (self->finRequested_ || self->wErr_.failed()) return;
    self->finRequested_ = true;
    self->wWait_.notifyAll();
    self->conn_->schedule(self.get());
  });
  return {};
}

void StreamImpl::cancelRead(std::uint64_t code) {
  onStrand([self = shared_from_this(), code] {
    if (self->rErr_.failed() || self->conn_->closed_) return;
    self->rErr_ = streamCanceled(self->id_, false, code);
    self->dropReceived();
    if (!self->rFin_) ngtcp2_conn_shutdown_stream_read(self->conn_->conn_, self->id_, code);
    self->rWait_.notifyAll();
    self->conn_->kick();
  });
}

void StreamImpl::cancelWrite(std::uint64_t code) {
  onStrand([self = shared_from_this(), code] {
    if (self->wErr_.failed() || self->conn_->closed_) return;
    self->wErr_ = streamCanceled(self->id_, false, code);
    ngtcp2_conn_shutdown_stream_write(self->conn_->conn_, self->id_, code);
    std::erase(self->conn_->sendQueue_, self.get());
    self->queued_ = false;
    self->wWait_.notifyAll();
    self->conn_->kick();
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

void StreamImpl::onData(const std::uint8_t* data, std::size_t len, bool fin) {
  if (rErr_.failed()) {
    // Read side abandoned: the bytes are only credit.
    ngtcp2_conn_extend_max_offset(conn_->conn_, len);
  } else if (len > 0) {
    // A waiting reader takes the bytes first, as long as nothing older is
    // buffered.
    if (rBuffered_ == 0 && rDirectN_ < rDirect_.size()) {
      std::size_t k = std::min(len, rDirect_.size() - rDirectN_);
      std::memcpy(rDirect_.data() + rDirectN_, data, k);
      rDirectN_ += k;
      data += k;
      len -= k;
    }
  }
  if (rErr_.ok() && len > 0) {
    // Packets are small: fill chunks rather than allocate for each.
    if (rbuf_.empty() || rbuf_.back().capacity() - rbuf_.back().size() < len) {
      rbuf_.emplace_back();
      rbuf_.back().reserve(std::max(len, kRecvChunk));
    }
    rbuf_.back().insert(rbuf_.back().end(), data, data + len);
    rBuffered_ += len;
  }
  if (fin) rFin_ = true;
  rWait_.notifyAll();
}

void StreamImpl::dropReceived() {
  if (rBuffered_ > 0 && !conn_->closed_) ngtcp2_conn_extend_max_offset(conn_->conn_, rBuffered_);
  rbuf_.clear();
  rHead_ = 0;
  rBuffered_ = 0;
}

void StreamImpl::onReset(std::uint64_t code) {
  if (rErr_.ok()) {
    rErr_ = streamCanceled(id_, true, code);
    dropReceived();
  }
  rWait_.notifyAll();
}

void StreamImpl::onStopSending(std::uint64_t code) {
  if (wErr_.ok()) wErr_ = streamCanceled(id_, true, code);
  std::erase(conn_->sendQueue_, this);
  queued_ = false;
  wWait_.notifyAll();
}

void StreamImpl::onAcked(std::uint64_t offset, std::uint64_t len) {
  sAcked_ = std::max(sAcked_, offset + len);
  while (!sbuf_.empty() && sIdx_ > 0 && sBase_ + sbuf_.front().size() <= sAcked_) {
    sBase_ += sbuf_.front().size();
    sbuf_.pop_front();
    --sIdx_;
  }
}

void StreamImpl::onConnectionClosed(const Error& err) {
  if (rErr_.ok()) rErr_ = err;
  if (wErr_.ok()) wErr_ = err;
  queued_ = false;
  rWait_.notifyAll();
  wWait_.notifyAll();
}

std::size_t StreamImpl::unsent(ngtcp2_vec* v, std::size_t n) const {
  std::size_t cnt = 0;
  std::size_t off = sOff_;
  for (std::size_t i = sIdx_; i < sbuf_.size() && cnt < n; ++i) {
    auto& c = sbuf_[i];
    if (off < c.size()) {
      v[cnt].base = const_cast<std::uint8_t*>(c.data()) + off;
      v[cnt].len = c.size() - off;
      ++cnt;
    }
    off = 0;
  }
  return cnt;
}

void StreamImpl::consumed(std::size_t n) {
  sSent_ += n;
  while (n > 0 && sIdx_ < sbuf_.size()) {
    std::size_t k = std::min(n, sbuf_[sIdx_].size() - sOff_);
    sOff_ += k;
    n -= k;
    if (sOff_ == sbuf_[sIdx_].size()) {
      // Stay on a chunk that may still grow.
      if (sIdx_ + 1 == sbuf_.size()) break;
      ++sIdx_;
      sOff_ = 0;
    }
  }
  if (unsentBytes() < kMaxUnsent) wWait_.notifyAll();
}

bool StreamImpl::wantsToSend() const {
  if (wErr_.failed()) return false;
  return unsentBytes() > 0 || (finRequested_ && !finSent_);
}

}  // namespace quic::detail
