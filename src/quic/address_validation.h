// Retry with address-validation tokens. A client asked to retry must come
// back from the same address with the token, which shows that it receives
// what is sent there: a flood from spoofed or careless senders then costs one
// small packet each and no connection state.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/addr.h"

namespace quic::detail {

class RetryTokens {
 public:
  // Tokens of this object only: a new random secret.
  RetryTokens();

  // The Retry packet that answers a client's Initial; nothing when the
  // library cannot make one.
  std::optional<std::vector<std::uint8_t>> retryFor(const ngtcp2_pkt_hd& initial, const net::Endpoint& from,
                                                    ngtcp2_tstamp now) const;
  // The destination id of the client's first Initial, when this Initial
  // carries a token we issued to its address and the token has not expired.
  std::optional<ngtcp2_cid> validate(const ngtcp2_pkt_hd& initial, const net::Endpoint& from, ngtcp2_tstamp now) const;

 private:
  std::array<std::uint8_t, 32> secret_;
};

}  // namespace quic::detail
