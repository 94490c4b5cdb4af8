// Stateless resets: a server that no longer knows a connection (it was
// restarted, or has forgotten it) tells the client so at once, instead of
// leaving it to wait for its idle time-out. Only the holder of the listener's
// secret can compute the token that makes a client believe a reset.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <span>
#include <vector>

namespace quic::detail {

inline constexpr std::size_t statelessResetKeyLen = 32;

// A fresh random secret, for listeners given none.
std::vector<std::uint8_t> randomStatelessResetKey();

// The token of a connection id under the secret; false if it could not be
// computed.
bool statelessResetToken(std::span<const std::uint8_t> key, const ngtcp2_cid& cid,
                         std::uint8_t (&token)[NGTCP2_STATELESS_RESET_TOKENLEN]);

// Writes the reset that answers pkt, a packet for the unknown connection id
// dcid, into out (at least maxStatelessResetLen bytes) and returns its
// length, or 0 when pkt gets no answer: long header packets, and packets too
// short to be a peer's short header packet. A reset is always shorter than
// the packet it answers, so two endpoints cannot keep resetting each other
// and nobody can use the server to amplify.
inline constexpr std::size_t maxStatelessResetLen = 43;
std::size_t writeStatelessReset(std::span<std::uint8_t> out, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> pkt, const ngtcp2_cid& dcid);

}  // namespace quic::detail
