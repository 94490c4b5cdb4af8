// Address text helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "net/addr.h"

namespace net {

// "host:port" or "[host]:port" to host and port. On failure: empty host,
// port 0 and the parser's error.
std::tuple<std::string, std::uint16_t, base::Error> splitHostPort(std::string_view address);

// The platform's host:port splitter alone (the port stays text).
std::tuple<std::string, std::string, base::Error> splitHostPortText(std::string_view address);

// Parses an IP literal with an optional "%zone" after the last "%". The zone
// is returned even when the address does not parse.
std::pair<std::optional<boost::asio::ip::address>, std::string> parseIPZone(std::string_view text);

// Strict IP literal parser: dotted IPv4 without leading zeros, or IPv6 text
// (RFC 4291, with an optional dotted IPv4 tail). No zone.
std::optional<boost::asio::ip::address> parseIP(std::string_view text);

}  // namespace net
