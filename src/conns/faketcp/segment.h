// The TCP segments of the emulated-TCP carrier: a 20-byte header without
// options before the datagram, with the checksum over the IP pseudo-header.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace faketcp {

inline constexpr std::size_t headerLen = 20;

enum Flag : std::uint8_t { fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10 };

struct Header {
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
};

// A captured segment; payload points into the captured bytes.
struct Segment {
  Header header;
  std::span<const std::uint8_t> payload;
};

// Clears out and writes the header followed by the payload into it, with the
// checksum over the pseudo-header of src and dst. An IPv4-mapped destination
// counts as IPv4 and then takes the IPv4 form of src.
void buildSegment(std::vector<std::uint8_t>& out, const Header& h, std::span<const std::uint8_t> payload,
                  const boost::asio::ip::address& src, const boost::asio::ip::address& dst);

// Decodes without copying; none when the bytes are no TCP segment (too short,
// or a data offset outside them). Options are skipped, the checksum is not
// verified.
std::optional<Segment> parseSegment(std::span<const std::uint8_t> bytes);

// IPv4 raw sockets deliver the IP header: the length of a valid IPv4 header at
// the start of bytes, or 0 when they do not start with one.
std::size_t ipv4HeaderLen(std::span<const std::uint8_t> bytes);

// The one's-complement checksum of a segment (with its checksum field as it
// stands) over the pseudo-header; 0 for a segment whose checksum is right.
std::uint16_t segmentChecksum(std::span<const std::uint8_t> segment, const boost::asio::ip::address& src,
                              const boost::asio::ip::address& dst);

// What a received segment's checksum field holds. A kernel that leaves the
// sum to the network card (on loopback, or over a virtual link between
// namespaces of one host) hands its segments over with only the
// pseudo-header's sum in it: left to offload.
enum class Checksum { right, leftToOffload, wrong };
Checksum checkChecksum(std::span<const std::uint8_t> segment, const boost::asio::ip::address& src,
                       const boost::asio::ip::address& dst);

}  // namespace faketcp
