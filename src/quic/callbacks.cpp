// The table of ngtcp2 callbacks: where the library reports what a packet
// carried (stream data, acknowledgements, new and closed streams, datagrams)
// and asks for randomness and connection ids. Each callback hands the event
// to the connection or the stream it concerns.
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/connection.h"
#include "quic/ngtcp2_glue.h"
#include "quic/stateless_reset.h"

namespace quic::detail {

namespace {

// The receiving queue holds a burst of datagrams while its reader catches up.
constexpr std::size_t recvQueue = 1024;

}  // namespace

struct ConnectionImpl::Cb {
  static ConnectionImpl* self(void* user) { return static_cast<ConnectionImpl*>(user); }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionImpl*>(ref->user_data)->conn_;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

  static int newConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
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
    if (auto owner = c->owner_.lock()) {
      auto key = cidKey(*cid);
      c->cids_.push_back(key);
      owner->addConnectionID(key, c->shared_from_this());
    }
    return 0;
  }

  static int removeConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* c = self(user);
    if (auto owner = c->owner_.lock()) {
      auto key = cidKey(*cid);
      std::erase(c->cids_, key);
      owner->removeConnectionID(key);
    }
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    auto* c = self(user);
    c->handshakeDone_ = true;
    c->handshakeWait_.notifyAll();
    // A server's handshake completes with the client's Finished, which
    // comes under the Handshake keys: the client has received our first
    // flight at its address and finished the key exchange. An Initial
    // proves none of that; anyone who picks a connection id can make one.
    if (c->server_) c->pc_->peerProved(c->remote_);
    if (auto owner = c->owner_.lock()) owner->handshakeDone(c->shared_from_this());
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
      s->onData(conn, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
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
      s->onClosed();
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
    if (c->dgramIn_.size() >= recvQueue) return 0;  // full: dropped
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
    cb.get_new_connection_id = newConnectionID;
    cb.remove_connection_id = removeConnectionID;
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

ngtcp2_callbacks ConnectionImpl::callbacks(bool server) { return Cb::table(server); }

}  // namespace quic::detail
