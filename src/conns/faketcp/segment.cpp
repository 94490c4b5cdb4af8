/*
 * Encodes and decodes the option-less 20-byte TCP header in network byte order. It computes the
 * Internet checksum over the segment plus an IPv4 or IPv6 pseudo-header. Words add into a 64-bit
 * sum that fold reduces and complements. The same pseudo-header sum serves building, verifying and
 * recognising a checksum left to offload.
 */
#include "conns/faketcp/segment.h"

namespace faketcp {

namespace ip = boost::asio::ip;

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }

// Sums big-endian 16-bit words; an odd last byte is padded with zero.
std::uint64_t sumWords(std::span<const std::uint8_t> b, std::uint64_t sum = 0) {
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += get16(b.data() + i);
  // An odd trailing byte counts as the high half of a word, so a last byte 0xab adds 0xab00.
  if (i < b.size()) sum += std::uint64_t{b[i]} << 8;
  return sum;
}

std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::optional<ip::address_v4> asV4(const ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

ip::address_v6 asV6(const ip::address& a) {
  return a.is_v6() ? a.to_v6() : ip::make_address_v6(ip::v4_mapped, a.to_v4());
}

std::uint64_t pseudoHeaderSum(std::size_t len, const ip::address& src, const ip::address& dst) {
  if (auto d4 = asV4(dst)) {
    auto s4 = asV4(src).value_or(ip::address_v4::any());
    auto s = s4.to_bytes();
    auto d = d4->to_bytes();
    std::uint64_t sum = sumWords(s);
    sum = sumWords(d, sum);
    // 6 is TCP's protocol number. The IPv6 form below splits the length into two 16-bit words.
    return sum + 6 + len;
  }
  auto s = asV6(src).to_bytes();
  auto d = asV6(dst).to_bytes();
  std::uint64_t sum = sumWords(s);
  sum = sumWords(d, sum);
  return sum + (len >> 16) + (len & 0xffff) + 6;
}

}  // namespace

std::uint16_t segmentChecksum(std::span<const std::uint8_t> segment, const ip::address& src, const ip::address& dst) {
  return fold(sumWords(segment, pseudoHeaderSum(segment.size(), src, dst)));
}

Checksum checkChecksum(std::span<const std::uint8_t> segment, const ip::address& src, const ip::address& dst) {
  if (segment.size() < headerLen) return Checksum::wrong;
  if (segmentChecksum(segment, src, dst) == 0) return Checksum::right;
  // Un-complementing the folded pseudo-header sum gives what a kernel writes when it leaves the
  // rest to the card. A field equal to it marks offload rather than corruption.
  const auto pseudo = static_cast<std::uint16_t>(~fold(pseudoHeaderSum(segment.size(), src, dst)));
  return get16(segment.data() + 16) == pseudo ? Checksum::leftToOffload : Checksum::wrong;
}

void buildSegment(std::vector<std::uint8_t>& out, const Header& h, std::span<const std::uint8_t> payload,
                  const ip::address& src, const ip::address& dst) {
  out.assign(headerLen, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  auto* p = out.data();
  put16(p, h.srcPort);
  put16(p + 2, h.dstPort);
  put32(p + 4, h.seq);
  put32(p + 8, h.ack);
  // The data offset of 5 words goes in the high nibble. The checksum field is still zero when the
  // segment is summed below.
  p[12] = 5 << 4;
  p[13] = h.flags;
  put16(p + 14, h.window);
  put16(p + 16, segmentChecksum(out, src, dst));
}

std::optional<Segment> parseSegment(std::span<const std::uint8_t> b) {
  if (b.size() < headerLen) return std::nullopt;
  // The offset counts 32-bit words, so 0x80 gives 32 bytes and 12 option bytes are skipped.
  std::size_t off = static_cast<std::size_t>(b[12] >> 4) * 4;
  if (off < headerLen || off > b.size()) return std::nullopt;
  Segment s;
  s.header.srcPort = get16(b.data());
  s.header.dstPort = get16(b.data() + 2);
  s.header.seq = get32(b.data() + 4);
  s.header.ack = get32(b.data() + 8);
  s.header.flags = b[13];
  s.header.window = get16(b.data() + 14);
  s.payload = b.subspan(off);
  return s;
}

std::size_t ipv4HeaderLen(std::span<const std::uint8_t> b) {
  if (b.size() < 20 || b[0] >> 4 != 4) return 0;
  // IHL counts 32-bit words, so a first byte of 0x45 gives 20.
  std::size_t ihl = static_cast<std::size_t>(b[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > b.size()) return 0;
  return ihl;
}

}  // namespace faketcp
