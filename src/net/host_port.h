// Address text helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/result.h"
#include "net/addr.h"

namespace net {

// "host:port" or "[host]:port" to host and port. On failure: empty host,
// port 0 and the parser's error.
std::tuple<std::string, std::uint16_t, base::Error> splitHostPort(std::string_view address);

// The platform's host:port splitter alone (the port stays text).
std::tuple<std::string, std::string, base::Error> splitHostPortText(std::string_view address);

// A host that came from the network or an application, taken once where it
// enters, in the form the rest of the system is to read it. One holding a
// control byte (NUL, CR, LF, ESC, DEL...) is refused with errControlInHost:
// the rules compare the whole text while the system resolver stops at a
// NUL, and a CR or LF would end a log record early. One that the system
// resolver reads as an IPv4 address (parseResolverIPv4) becomes that
// address in dotted decimal, so that the rules, the dialler, an outbound
// SOCKS5 server (which resolves the host again) and the records all see the
// one address it means. Any other host comes back unchanged.
base::Result<std::string> requestHost(std::string_view host);

// The IPv4 address that the system resolver reads in a host before it looks
// anything up: one to four numbers separated by dots, each decimal, octal
// (a leading 0) or hexadecimal (a leading 0x or 0X), the last one filling
// the bytes that are left, so that "127.1", "2130706433", "0x7f000001" and
// "0177.0.0.1" all mean 127.0.0.1. None for anything else: a number too
// large for its place, an octal number with an 8 or 9, an empty part, a
// final dot or any other character make the host a name to the resolver.
std::optional<boost::asio::ip::address_v4> parseResolverIPv4(std::string_view text);

// Parses an IP literal with an optional "%zone" after the last "%". The zone
// is returned even when the address does not parse.
std::pair<std::optional<boost::asio::ip::address>, std::string> parseIPZone(std::string_view text);

// Strict IP literal parser: dotted IPv4 without leading zeros, or IPv6 text
// (RFC 4291, with an optional dotted IPv4 tail). No zone.
std::optional<boost::asio::ip::address> parseIP(std::string_view text);

}  // namespace net
