/*
 * Builds one QUIC client Initial datagram per call: a throwaway ngtcp2 client connection with a
 * fresh TLS session writes its first packet into a buffer and is then deleted. Between calls the
 * maker keeps only the server name, ALPN list and client credentials. The crypto callbacks find
 * the connection through OneConn's conn_ref, whose user_data points back at the OneConn on
 * next()'s stack.
 */
#include "quic_initial.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/crypto.h>

#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "quic/tls.h"

namespace testing_support {

namespace {

// Fills p with n random bytes from GnuTLS at nonce level; used for connection ids, reset tokens
// and ngtcp2's rand callback.
void rnd(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

// ngtcp2 timestamps are in nanoseconds; the steady clock keeps them from going backwards.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// What one packet needs: the connection and its TLS session, found by the
// crypto callbacks through the reference.
struct OneConn {
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
  quic::detail::TLSSession tls;
  // The body runs before members are destroyed, so conn is deleted while tls still exists; conn
  // stays null when client_new failed.
  ~OneConn() {
    if (conn) ngtcp2_conn_del(conn);
  }
};

// Fills the id with len random bytes and the reset token with its fixed length.
int newCID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
  rnd(cid->data, len);
  cid->datalen = len;
  rnd(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

}  // namespace

struct QUICInitialMaker::State {
  std::string serverName;
  std::vector<std::string> alpn;
  std::shared_ptr<quic::detail::Credentials> creds;
};

QUICInitialMaker::QUICInitialMaker(std::string serverName, std::vector<std::string> alpn)
    : s_(std::make_unique<State>()) {
  s_->serverName = std::move(serverName);
  s_->alpn = std::move(alpn);
  quic::ClientTLSConfig cfg;
  cfg.insecure = true;
  auto c = quic::detail::clientCredentials(cfg);
  // If credentials cannot be made, creds stays empty and every next() returns an empty datagram.
  if (c) s_->creds = *c;
}

QUICInitialMaker::~QUICInitialMaker() = default;

std::vector<std::uint8_t> QUICInitialMaker::next() {
  if (!s_->creds) return {};
  OneConn one;
  one.ref.user_data = &one;
  one.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<OneConn*>(r->user_data)->conn; };

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.rand = [](std::uint8_t* d, std::size_t n, const ngtcp2_rand_ctx*) { rnd(d, n); };
  cb.get_new_connection_id = newCID;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  // The 1252-byte limit matches the pkt buffer allocated below, so the written packet always fits.
  settings.max_tx_udp_payload_size = 1252;
  settings.no_tx_udp_payload_size_shaping = 1;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = 1 << 20;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_bidi_remote = 1 << 20;
  params.initial_max_streams_bidi = 100;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;

  ngtcp2_cid dcid, scid;
  // Both ids are 8 random bytes, new for every call, so each datagram looks like a different
  // client.
  dcid.datalen = scid.datalen = 8;
  rnd(dcid.data, 8);
  rnd(scid.data, 8);
  // The addresses only label the path; nothing is sent from here.
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof(local)},
                   {reinterpret_cast<sockaddr*>(&remote), sizeof(remote)},
                   nullptr};
  if (ngtcp2_conn_client_new(&one.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             &one) != 0) {
    return {};
  }
  if (one.tls.initClient(s_->creds, s_->serverName, s_->alpn, true, &one.ref).failed()) return {};
  ngtcp2_conn_set_tls_native_handle(one.conn, one.tls.get());
  std::vector<std::uint8_t> pkt(1252);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // The first write makes ngtcp2 run client_initial, which sets up the Initial keys and the
  // ClientHello; n is the packet length, and zero or a negative error code gives an empty result.
  auto n = ngtcp2_conn_write_pkt(one.conn, &ps.path, &pi, pkt.data(), pkt.size(), now());
  if (n <= 0) return {};
  pkt.resize(static_cast<std::size_t>(n));
  return pkt;
}

}  // namespace testing_support
