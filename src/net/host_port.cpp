/*
 * Parses host:port text and IP literals. splitHostPortText cuts at the last colon under bracket
 * rules, and splitHostPort adds decimal port parsing. parseResolverIPv4 accepts the loose numeric
 * IPv4 forms that requestHost rewrites, while parseIP and parseIPZone accept only strict literals.
 */
#include "net/host_port.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "net/errors.h"

namespace net {

using base::Error;

namespace {

Error addrError(std::string_view address, std::string_view why) {
  return Error::Format("address {}: {}", address, why);
}

}  // namespace

std::tuple<std::string, std::string, Error> splitHostPortText(std::string_view address) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  auto fail = [&](std::string_view why) {
    return std::tuple<std::string, std::string, Error>{"", "", addrError(address, why)};
  };

  auto i = address.rfind(':');
  if (i == std::string_view::npos) return fail(missingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!address.empty() && address[0] == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail(missingPort);
    // The character right after ']' must be that last colon: "[::1]80" gives a missing port and
    // "[::1]:80:90" too many colons.
    if (end + 1 != i) {
      // Either ']' is not followed by ':' or there are more colons after it.
      if (address[end + 1] == ':') return fail(tooManyColons);
      return fail(missingPort);
    }
    host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, i);
    // An unbracketed host may not hold a colon, so a bare "::1:80" is rejected.
    if (host.find(':') != std::string_view::npos) return fail(tooManyColons);
  }
  // With brackets, no '[' may follow the first one and no ']' may follow the closing one. Without
  // brackets, j and k stay 0, so neither character may appear at all.
  if (address.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return {std::string(host), std::string(address.substr(i + 1)), Error{}};
}

base::Result<std::string> requestHost(std::string_view host) {
  const bool control = std::any_of(host.begin(), host.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
  if (control) return errControlInHost();
  if (auto v4 = parseResolverIPv4(host)) return v4->to_string();
  return std::string(host);
}

std::optional<boost::asio::ip::address_v4> parseResolverIPv4(std::string_view s) {
  // The largest value of the last number after 0, 1, 2 or 3 others.
  static constexpr std::uint32_t lastMax[4] = {0xFFFFFFFF, 0xFFFFFF, 0xFFFF, 0xFF};
  // Each earlier number fills one byte from the top, and the last number fills all remaining low
  // bytes, bounded by lastMax.
  std::uint32_t leading = 0;  // the numbers before the last, one byte each
  std::size_t count = 0, i = 0;
  auto isDigit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  for (;;) {
    if (!isDigit(i)) return std::nullopt;
    unsigned base = 10;
    // A leading 0 means octal and 0x or 0X means hexadecimal; "0" on its own is the value 0 in
    // base 8.
    if (s[i] == '0') {
      base = 8;
      ++i;
      if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
        // "0x" without a digit is a 0 followed by a letter.
        if (i == s.size() || s[i] == '.') return std::nullopt;
      }
    }
    std::uint64_t value = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        break;
      }
      // A digit too large for the base, such as 8 in octal, rejects the text instead of ending the
      // number.
      if (digit >= base) return std::nullopt;
      value = value * base + digit;
      if (value > 0xFFFFFFFF) return std::nullopt;
    }
    if (i == s.size()) {
      if (value > lastMax[count]) return std::nullopt;
      // Example: "0x7f.1" gives leading = 127 << 24 with count 1, and the last value 1 is within
      // 0xFFFFFF, so the result is 127.0.0.1.
      return boost::asio::ip::address_v4(leading | static_cast<std::uint32_t>(value));
    }
    if (s[i] != '.' || count == 3 || value > 0xFF) return std::nullopt;
    leading |= static_cast<std::uint32_t>(value) << (8 * (3 - count));
    ++count;
    ++i;
  }
}

std::tuple<std::string, std::uint16_t, Error> splitHostPort(std::string_view address) {
  auto [host, portText, err] = splitHostPortText(address);
  if (err.failed()) return {"", 0, err};
  auto bad = [&](std::string_view why) {
    return std::tuple<std::string, std::uint16_t, Error>{"", 0,
                                                         Error::Format("parsing port \"{}\": {}", portText, why)};
  };
  if (portText.empty()) return bad("invalid syntax");
  for (char c : portText) {
    if (c < '0' || c > '9') return bad("invalid syntax");
  }
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
  // A digit run too long for unsigned long is reported as out of range, the same as "65536".
  if (ec == std::errc::result_out_of_range || v > 65535) return bad("value out of range");
  if (ec != std::errc() || p != portText.data() + portText.size()) return bad("invalid syntax");
  return {std::move(host), static_cast<std::uint16_t>(v), Error{}};
}

namespace {

std::optional<boost::asio::ip::address_v4> parseIPv4(std::string_view s) {
  boost::asio::ip::address_v4::bytes_type b{};
  std::size_t part = 0, i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned v = 0;
    // A fourth digit is left unread, so the text then fails at the dot check or at the final end
    // check.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    b[part++] = static_cast<unsigned char>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return boost::asio::ip::address_v4(b);
}

}  // namespace

std::optional<boost::asio::ip::address> parseIP(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    if (auto v4 = parseIPv4(text)) return boost::asio::ip::address(*v4);
    return std::nullopt;
  }
  // Zoned text is refused here, since parseIPZone strips the zone first, and so is any text longer
  // than 64 characters.
  if (text.find('%') != std::string_view::npos || text.size() > 64) return std::nullopt;
  std::string s(text);
  boost::asio::ip::address_v6::bytes_type b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  // A dotted IPv4 tail must follow the same rules as a plain IPv4 literal.
  auto lastColon = text.rfind(':');
  auto tail = text.substr(lastColon + 1);
  if (tail.find('.') != std::string_view::npos && !parseIPv4(tail)) return std::nullopt;
  return boost::asio::ip::address(boost::asio::ip::address_v6(b));
}

std::pair<std::optional<boost::asio::ip::address>, std::string> parseIPZone(std::string_view text) {
  std::string zone;
  auto i = text.rfind('%');
  // The text is split at the last '%', but a '%' at index 0 is not taken as a separator, so
  // "%eth0" reaches parseIP whole and fails. The zone is returned even when the address does not
  // parse.
  if (i != std::string_view::npos && i > 0) {
    zone = std::string(text.substr(i + 1));
    text = text.substr(0, i);
  }
  return {parseIP(text), std::move(zone)};
}

}  // namespace net
