/*
 * Builds byte masks from prefix lengths and ANDs them into the IP part of an address text, keeping
 * the port. IPv4 and IPv4-mapped addresses use the IPv4 mask when it is set; otherwise the IPv6
 * mask applies. The masker is one function-local static.
 */
#include "cmd/ip_masker.h"

#include <boost/asio/ip/address.hpp>

#include "net/addr.h"
#include "net/host_port.h"

namespace cmd {

namespace {

// Example: bits 20 with N 4 gives ff, ff, f0, 00, since byte 2 has 4 bits left and 0xff00 >> 4
// truncates to 0xf0.
template <std::size_t N>
std::array<std::uint8_t, N> prefixMask(std::uint64_t bits) {
  std::array<std::uint8_t, N> m{};
  for (std::size_t i = 0; i < N; ++i) {
    std::uint64_t left = bits > i * 8 ? bits - i * 8 : 0;
    m[i] = left >= 8 ? 0xff : static_cast<std::uint8_t>(0xff00 >> left);
  }
  return m;
}

}  // namespace

void IPMasker::setPrefixes(std::uint64_t v4, std::uint64_t v6) {
  IPv4Mask.reset();
  IPv6Mask.reset();
  // 0 and the full address length are excluded, so those leave the family unmasked.
  if (v4 >= 1 && v4 <= 31) IPv4Mask = prefixMask<4>(v4);
  if (v6 >= 1 && v6 <= 127) IPv6Mask = prefixMask<16>(v6);
}

std::string IPMasker::mask(std::string_view address) const {
  if (!IPv4Mask && !IPv6Mask) return std::string(address);
  auto [host, port, err] = net::splitHostPortText(address);
  // Text that does not split is tried as a bare host with no port.
  if (err.failed()) {
    host = std::string(address);
    port.clear();
  }
  auto ip = net::parseIP(host);
  if (!ip) return std::string(address);

  namespace aip = boost::asio::ip;
  std::optional<aip::address_v4> v4;
  if (ip->is_v4()) {
    v4 = ip->to_v4();
  } else if (ip->to_v6().is_v4_mapped()) {
    v4 = aip::make_address_v4(aip::v4_mapped, ip->to_v6());
  }
  if (v4 && IPv4Mask) {
    auto b = v4->to_bytes();
    for (std::size_t i = 0; i < 4; ++i) b[i] &= (*IPv4Mask)[i];
    host = aip::address_v4(b).to_string();
  } else if (IPv6Mask) {
    // Without an IPv4 mask, an IPv4 address is mapped into IPv6 and masked in that form, so the
    // logged text is IPv6.
    aip::address_v6 v6 = v4 ? aip::make_address_v6(aip::v4_mapped, *v4) : ip->to_v6();
    auto b = v6.to_bytes();
    for (std::size_t i = 0; i < 16; ++i) b[i] &= (*IPv6Mask)[i];
    host = net::canonicalIPText(aip::address_v6(b));
  }
  if (port.empty()) return host;
  // An IPv6 host is bracketed so its colons stay apart from the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

IPMasker& processIPMasker() {
  static IPMasker masker;
  return masker;
}

}  // namespace cmd
