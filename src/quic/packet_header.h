// The first look at a received datagram, before ngtcp2 sees it: the library
// asserts on empty input and must not be handed what its own header decoder
// refuses. Carriers turn short or undecodable datagrams into empty reads, so
// these arrive here from anyone who can send us a UDP datagram.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quic::detail {

// The version and connection ids of a packet whose header decodes (short
// headers carry shortCIDLen bytes of destination id); nothing for an empty or
// undecodable datagram, or a long header of a version we do not speak.
inline std::optional<ngtcp2_version_cid> decodePacketHeader(std::span<const std::uint8_t> pkt,
                                                            std::size_t shortCIDLen) {
  if (pkt.empty()) return std::nullopt;
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), shortCIDLen) != 0) return std::nullopt;
  return vc;
}

}  // namespace quic::detail
