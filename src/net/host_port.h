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

// A host that came from the network, checked once where it enters: one
// holding a control byte (NUL, CR, LF, ESC, DEL...) is refused with
// errControlInHost. The rules compare the whole text while the system
// resolver stops at a NUL, and a CR or LF would end a log record early.
base::Error checkRequestHost(std::string_view host);

// Parses an IP literal with an optional "%zone" after the last "%". The zone
// is returned even when the address does not parse.
std::pair<std::optional<boost::asio::ip::address>, std::string> parseIPZone(std::string_view text);

// Strict IP literal parser: dotted IPv4 without leading zeros, or IPv6 text
// (RFC 4291, with an optional dotted IPv4 tail). No zone.
std::optional<boost::asio::ip::address> parseIP(std::string_view text);

}  // namespace net
