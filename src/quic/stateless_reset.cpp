#include "quic/stateless_reset.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/crypto.h>

#include <algorithm>
#include <array>

namespace quic::detail {

namespace {

// A short header packet of ours carries the 8-byte connection id and at least
// the 4 bytes after the packet number offset and the 16 that header
// protection samples.
constexpr std::size_t shortHeaderCIDLen = 8;
constexpr std::size_t minShortHeaderPacket = 1 + shortHeaderCIDLen + 4 + 16;
// Up to this size a reset is one byte shorter than what it answers; beyond
// it, this size, which is as long as a small packet of a real connection.
static_assert(maxStatelessResetLen >= NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN);

}  // namespace

std::vector<std::uint8_t> randomStatelessResetKey() {
  std::vector<std::uint8_t> key(statelessResetKeyLen);
  gnutls_rnd(GNUTLS_RND_KEY, key.data(), key.size());
  return key;
}

bool statelessResetToken(std::span<const std::uint8_t> key, const ngtcp2_cid& cid,
                         std::uint8_t (&token)[NGTCP2_STATELESS_RESET_TOKENLEN]) {
  return ngtcp2_crypto_generate_stateless_reset_token(token, key.data(), key.size(), &cid) == 0;
}

std::size_t writeStatelessReset(std::span<std::uint8_t> out, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> pkt, const ngtcp2_cid& dcid) {
  if (pkt.empty() || (pkt[0] & 0x80) != 0) return 0;  // long header: a handshake, not a lost connection
  if (pkt.size() < minShortHeaderPacket || out.size() < maxStatelessResetLen) return 0;
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (!statelessResetToken(key, dcid, token)) return 0;
  const std::size_t len = std::min(pkt.size() - 1, maxStatelessResetLen);
  // The first byte is among the random ones; the writer sets its fixed bits.
  std::array<std::uint8_t, maxStatelessResetLen> rand;
  const std::size_t randLen = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, rand.data(), randLen);
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), len, token, rand.data(), randLen);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace quic::detail
