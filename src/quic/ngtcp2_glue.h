// What the files of a connection share on the way to and from ngtcp2: time
// stamps, addresses, connection ids and the packet size they all write to.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <gnutls/crypto.h>

#include <boost/asio/ip/address_v6.hpp>

#include <chrono>
#include <cstring>
#include <string>

#include "base/task.h"
#include "net/addr.h"

namespace quic::detail {

// Short header: 1 + 8 (connection id) + up to 4 (packet number) + 16 (AEAD tag)
// = 29 bytes; a DATAGRAM frame of the largest payload a peer advertising 1220
// accepts takes 1220. 1252 leaves room for both in every packet.
inline constexpr std::size_t maxUDPPayload = 1252;
inline constexpr std::size_t cidLen = 8;

inline ngtcp2_tstamp toTs(base::TimePoint t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
inline ngtcp2_tstamp nowTs() { return toTs(base::Clock::now()); }
inline base::TimePoint fromTs(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return base::TimePoint::max();
  return base::TimePoint(std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(ts)));
}
inline std::uint64_t toNs(base::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

inline ngtcp2_addr toAddr(const net::Endpoint& ep) {
  return ngtcp2_addr{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(ep.data())),
                     static_cast<ngtcp2_socklen>(ep.size())};
}
inline net::Endpoint fromAddr(const ngtcp2_addr& a) {
  net::Endpoint ep;
  if (a.addrlen > 0 && a.addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  return ep;
}

inline std::string cidKey(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

inline void randomBytes(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

}  // namespace quic::detail
