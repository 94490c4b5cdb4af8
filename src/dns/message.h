// DNS messages for address lookups, built and read with ldns.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dns/errors.h"

namespace dns {

inline constexpr std::uint16_t typeA = 1;
inline constexpr std::uint16_t typeAAAA = 28;

inline constexpr int rcodeNoError = 0;
inline constexpr int rcodeNXDomain = 3;

// The UDP payload size we advertise (EDNS0): what fits one datagram on any
// path without fragmentation.
inline constexpr std::uint16_t udpPayloadSize = 1232;
// No message may be larger than a 2-byte length prefix can say.
inline constexpr std::size_t maxMessageSize = 65535;

struct Question {
  std::string name;  // absolute and lower case: "a.example."
  std::uint16_t type = typeA;
  friend auto operator<=>(const Question&, const Question&) = default;
};

// What an answer says about its question.
struct Response {
  int rcode = rcodeNoError;
  // The addresses of the question's type for its name, CNAMEs followed.
  std::vector<boost::asio::ip::address> addrs;
  // How long the answer may be kept: the lowest TTL of the records used,
  // or for an answer without addresses the SOA's negative TTL (RFC 2308).
  std::uint32_t ttl = 0;
  bool cacheable = false;
};

// The absolute lower-case form of a host name, or an error for text that is
// no DNS name.
base::Result<std::string> absoluteName(std::string_view host);

// A recursive query for q with the given ID, advertising udpPayloadSize.
base::Result<std::vector<std::uint8_t>> buildQuery(const Question& q, std::uint16_t id);

// Whether the server cut the answer short (the TC bit).
bool truncated(std::span<const std::uint8_t> wire);

// Whether wire is a response to query: the same ID and the same question.
// Over UDP anyone can send a datagram from the server's address, so only
// such a message counts as the answer.
bool answersQuery(std::span<const std::uint8_t> wire, std::span<const std::uint8_t> query);

// Reads the answer to the query with this ID and question. A message that
// does not parse, is no answer, or answers another ID or question is an
// error.
base::Result<Response> parseResponse(std::span<const std::uint8_t> wire, const Question& q, std::uint16_t id);

inline const base::Error& errMalformed() noexcept { return errorOf(Errc::malformed); }
inline const base::Error& errMismatch() noexcept { return errorOf(Errc::mismatch); }

}  // namespace dns
