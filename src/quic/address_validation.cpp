/*
 * Issues and checks Retry tokens. retryFor picks a fresh 8-byte server connection id, seals the
 * client's address, that id, the Initial's destination id and the time into a token under this
 * object's secret, and wraps the token in a Retry packet. validate checks a later Initial's token
 * against the same address, its destination id and the lifetime, and returns the original
 * destination id.
 */
#include "quic/address_validation.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/crypto.h>

namespace quic::detail {

namespace {

// A client on a slow, lossy link may need several tries to bring its token
// back.
constexpr ngtcp2_duration tokenLifetime = 30 * NGTCP2_SECONDS;
constexpr std::size_t retryCIDLen = 8;

const ngtcp2_sockaddr* sockaddrOf(const net::Endpoint& ep) {
  return reinterpret_cast<const ngtcp2_sockaddr*>(ep.data());
}

}  // namespace

// Tokens made by another RetryTokens object never validate here.
RetryTokens::RetryTokens() { gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size()); }

std::optional<std::vector<std::uint8_t>> RetryTokens::retryFor(const ngtcp2_pkt_hd& initial, const net::Endpoint& from,
                                                               ngtcp2_tstamp now) const {
  ngtcp2_cid scid;
  scid.datalen = retryCIDLen;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  // scid becomes the client's next destination id, so validate checks it as initial.dcid.
  auto tokenLen = ngtcp2_crypto_generate_retry_token(token.data(), secret_.data(), secret_.size(), initial.version,
                                                     sockaddrOf(from), static_cast<ngtcp2_socklen>(from.size()), &scid,
                                                     &initial.dcid, now);
  if (tokenLen < 0) return std::nullopt;
  // A Retry larger than 256 bytes makes the write fail, giving nullopt.
  std::vector<std::uint8_t> pkt(256);
  auto n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), initial.version, &initial.scid, &scid, &initial.dcid,
                                     token.data(), static_cast<std::size_t>(tokenLen));
  if (n < 0) return std::nullopt;
  pkt.resize(static_cast<std::size_t>(n));
  return pkt;
}

std::optional<ngtcp2_cid> RetryTokens::validate(const ngtcp2_pkt_hd& initial, const net::Endpoint& from,
                                                ngtcp2_tstamp now) const {
  // Tokens without the retry marker are rejected before any cryptographic check.
  if (initial.token.len == 0 || initial.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
  ngtcp2_cid odcid;
  if (ngtcp2_crypto_verify_retry_token(&odcid, initial.token.base, initial.token.len, secret_.data(), secret_.size(),
                                       initial.version, sockaddrOf(from), static_cast<ngtcp2_socklen>(from.size()),
                                       &initial.dcid, tokenLifetime, now) != 0) {
    return std::nullopt;
  }
  return odcid;
}

}  // namespace quic::detail
