/*
 * Reads rule text as UTF-8 one code point at a time through decodeRune, which never fails: bad
 * bytes decode as U+FFFD of width 1, so scanning always advances. trimSpace and splitFields return
 * views into their input, split at the Unicode White_Space characters that isSpace lists. toLower
 * and toUpper re-encode each code point after mapping it, using the C library's UTF-8 locale for
 * non-ASCII letters.
 */
#include "acl/text.h"

#include <locale.h>
#include <wctype.h>

#include "base/ascii.h"

namespace acl {

namespace {

constexpr char32_t runeError = 0xFFFD;

struct Rune {
  char32_t r;
  std::size_t width;
};

// One UTF-8 sequence at s[i]; an invalid or overlong sequence, a surrogate or
// a value beyond U+10FFFF decodes as U+FFFD of width 1.
Rune decodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // The lead byte gives the length: 0xC0 and up two bytes, 0xE0 three, 0xF0 four. A continuation
  // byte (0x80 to 0xBF) as lead, a lead above 0xF4 or a sequence running past the end is invalid.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {runeError, 1};
  // Keeps the lead byte's payload bits: n = 2 masks with 0x1F, n = 3 with 0x0F, n = 4 with 0x07.
  char32_t r = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {runeError, 1};
    r = (r << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t minForWidth[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms: C0 80 decodes to 0, below the two-byte minimum 0x80, and so becomes
  // U+FFFD.
  if (r < minForWidth[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {runeError, 1};
  return {r, n};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The C library's Unicode case tables; created once, never changed.
locale_t utf8Locale() {
  // newlocale gives a null locale when C.UTF-8 is absent; mapCase then leaves non-ASCII characters
  // unchanged.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

template <class AsciiMap, class WideMap>
std::string mapCase(std::string_view s, AsciiMap ascii, WideMap wide) {
  std::string out;
  out.reserve(s.size());
  bool allAscii = true;
  for (unsigned char c : s) allAscii = allAscii && c < 0x80;
  // Pure ASCII input is mapped byte by byte, without decoding.
  if (allAscii) {
    for (char c : s) out += ascii(c);
    return out;
  }
  locale_t loc = utf8Locale();
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    char32_t m = r.r;
    if (m < 0x80) {
      m = static_cast<unsigned char>(ascii(static_cast<char>(m)));
    } else if (loc != static_cast<locale_t>(nullptr) && m != runeError) {
      m = static_cast<char32_t>(wide(static_cast<wint_t>(m), loc));
    }
    // Each invalid byte is written back as the three-byte U+FFFD, so the output may be longer than
    // the input.
    appendRune(out, m);
    i += r.width;
  }
  return out;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  std::size_t start = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    // end tracks the byte after the last non-space rune, so trailing space is dropped; input that
    // is empty or all space gives an empty view.
    if (!isSpace(r.r)) {
      if (start == std::string_view::npos) start = i;
      end = i + r.width;
    }
    i += r.width;
  }
  if (start == std::string_view::npos) return {};
  return s.substr(start, end - start);
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, fieldStart = std::string_view::npos;
  while (i < s.size()) {
    Rune r = decodeRune(s, i);
    if (isSpace(r.r)) {
      if (fieldStart != std::string_view::npos) out.push_back(s.substr(fieldStart, i - fieldStart));
      fieldStart = std::string_view::npos;
    } else if (fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += r.width;
  }
  if (fieldStart != std::string_view::npos) out.push_back(s.substr(fieldStart));
  return out;
}

std::string toLower(std::string_view s) {
  return mapCase(
      s, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; },
      [](wint_t c, locale_t l) { return towlower_l(c, l); });
}

std::string toUpper(std::string_view s) {
  return mapCase(
      s, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; },
      [](wint_t c, locale_t l) { return towupper_l(c, l); });
}

std::string ruleName(std::string_view name) {
  // Only one dot is removed, and a lone "." is kept.
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  return base::asciiLower(name);
}

}  // namespace acl
