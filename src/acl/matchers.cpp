/*
 * Implements the conditions' Match tests against a MatchRequest, each also gated by the
 * protocol/port limit of MatcherBase. Addresses are compared in one byte form. IPNet::of stores a
 * network masked to its prefix and folds IPv4-mapped networks into 4-byte IPv4 ones. bytesOf folds
 * a request address the same way, so contains only compares prefixes of forms of equal size.
 */
#include "acl/rules.h"

namespace acl {

namespace {

// The 4-byte form of IPv4 and IPv4-mapped addresses, else the 16-byte form.
std::pair<std::array<std::uint8_t, 16>, std::uint8_t> bytesOf(const boost::asio::ip::address& ip) {
  std::array<std::uint8_t, 16> out{};
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    return {out, 4};
  }
  auto v6 = ip.to_v6();
  auto b = v6.to_bytes();
  if (v6.is_v4_mapped()) {
    std::copy(b.begin() + 12, b.end(), out.begin());
    return {out, 4};
  }
  std::copy(b.begin(), b.end(), out.begin());
  return {out, 16};
}

// Compares the first prefix bits: whole bytes first, then the leftover bits under a high-bit mask.
// For prefix 20, bytes 0 and 1 are compared whole and byte 2 under 0xFF << 4, cut to 0xF0; for
// prefix 0 nothing is compared and every address matches.
bool prefixEqual(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int prefix) {
  int i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  if (prefix == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - prefix));
  return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

bool MatcherBase::matchProtocolPort(Protocol p, std::uint16_t requestPort) const {
  if (protocol != Protocol::any && protocol != p) return false;
  return port == 0 || port == requestPort;
}

IPNet IPNet::of(const boost::asio::ip::address& ip, int prefix) {
  IPNet n;
  std::array<std::uint8_t, 16> full{};
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), full.begin());
    n.size = 4;
  } else {
    auto b = ip.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), full.begin());
    n.size = 16;
  }
  n.prefix = prefix;
  for (int bit = 0; bit < prefix; ++bit) {
    if (full[bit / 8] & (0x80 >> (bit % 8))) n.addr[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  }
  // A network whose masked address is IPv4-mapped is an IPv4 network: its
  // prefix counts from the start of the IPv4 part.
  static constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (n.size == 16 && std::equal(mappedPrefix.begin(), mappedPrefix.end(), n.addr.begin())) {
    std::array<std::uint8_t, 16> v4{};
    std::copy(n.addr.begin() + 12, n.addr.end(), v4.begin());
    n.addr = v4;
    n.size = 4;
    n.prefix = prefix - 96;
  }
  return n;
}

bool IPNet::contains(const boost::asio::ip::address& ip) const {
  auto [b, len] = bytesOf(ip);
  return len == size && prefixEqual(addr, b, prefix);
}

bool AllMatcher::Match(const MatchRequest& req) const { return matchProtocolPort(req.protocol, req.port); }

bool NetMatcher::Match(const MatchRequest& req) const {
  return req.ip && net.contains(*req.ip) && matchProtocolPort(req.protocol, req.port);
}

bool DomainMatcher::Match(const MatchRequest& req) const {
  if (req.domain.empty()) return false;
  const std::string& d = req.domain;
  bool hit = d == domain;
  // A suffix hit needs a dot boundary: with example.com, a.example.com matches but badexample.com
  // does not.
  if (!hit && suffix && d.size() > domain.size()) {
    hit = d.compare(d.size() - domain.size(), domain.size(), domain) == 0 && d[d.size() - domain.size() - 1] == '.';
  }
  return hit && matchProtocolPort(req.protocol, req.port);
}

bool CountryMatcher::Match(const MatchRequest& req) const {
  if (!req.ip || req.db == nullptr) return false;
  auto code = req.db->countryISOCode(*req.ip);
  return code && *code == country && matchProtocolPort(req.protocol, req.port);
}

}  // namespace acl
