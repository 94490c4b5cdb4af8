/*
 * Parses JSON5 text into a boost::json::value with a recursive-descent Parser that walks the input
 * by the index i_. The first error is stored in err_, later fail calls return it unchanged, and
 * each caller checks err_ after every sub-parse and returns at once, so parse reports the first
 * problem with its line and column. For each object member the optional hook receives the key path
 * and the raw source text of the value, after the value parses and before the member is stored.
 */
#include "json5/json5.h"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace json5 {

namespace {

// Deep enough for any configuration, shallow enough for the stack.
constexpr int maxDepth = 256;

class Parser {
 public:
  Parser(std::string_view text, const MemberHook& hook) : s_(text), hook_(hook) {}

  base::Result<boost::json::value> document() {
    skipSpace();
    if (err_.failed()) return err_;
    boost::json::value v = value(0);
    if (err_.failed()) return err_;
    skipSpace();
    if (err_.failed()) return err_;
    // Only space and comments may follow the top value, so "1 2" fails at the '2'.
    if (i_ < s_.size()) return fail(fmt::format("invalid character {} after top-level value", show(i_)));
    return v;
  }

 private:
  base::Error fail(std::string_view what) { return failAt(i_, what); }
  base::Error failAt(std::size_t at, std::string_view what) {
    // The first error wins, so failures hit while unwinding never replace the real cause.
    if (err_.failed()) return err_;
    std::size_t line = 1, col = 1;
    for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    err_ = base::Error::Format("json5: line {}, column {}: {}", line, col, what);
    return err_;
  }

  std::string show(std::size_t at) const {
    if (at >= s_.size()) return "end of input";
    unsigned char c = static_cast<unsigned char>(s_[at]);
    // Control and non-ASCII bytes are shown as hex escapes and a single quote is escaped, so each
    // message quotes one byte unambiguously.
    if (c < 0x20 || c >= 0x7f) return fmt::format("'\\x{:02x}'", c);
    if (c == '\'') return "'\\''";
    return fmt::format("'{}'", static_cast<char>(c));
  }

  bool eof() const { return i_ >= s_.size(); }
  // Reads past the end return '\0', so lookahead needs no bounds checks of its own.
  char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  bool startsWith(std::string_view w) const { return s_.substr(i_, w.size()) == w; }

  // Length of the multi-byte white space (U+00A0, U+2028, U+2029, U+FEFF) at i_.
  std::size_t unicodeSpace() const {
    if (startsWith("\xc2\xa0")) return 2;
    if (startsWith("\xe2\x80\xa8") || startsWith("\xe2\x80\xa9") || startsWith("\xef\xbb\xbf")) return 3;
    return 0;
  }

  void skipSpace() {
    while (!eof()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++i_;
      } else if (std::size_t n = unicodeSpace()) {
        i_ += n;
      } else if (startsWith("//")) {
        // A line comment stops before its line terminator, which the loop then skips as space.
        while (!eof() && peek() != '\n' && peek() != '\r' && !startsWith("\xe2\x80\xa8") &&
               !startsWith("\xe2\x80\xa9")) {
          ++i_;
        }
      } else if (startsWith("/*")) {
        std::size_t start = i_;
        auto end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) {
          // The error points at the comment's opening, not at the end of input.
          failAt(start, "unterminated comment");
          return;
        }
        i_ = end + 2;
      } else if (c == '/') {
        fail(fmt::format("invalid character {} after '/'", show(i_ + 1)));
        return;
      } else {
        return;
      }
    }
  }

  boost::json::value value(int depth) {
    // The top value has depth 0 and each enclosing object or array adds one, so a value at depth
    // 257 fails.
    if (depth > maxDepth) {
      fail("nesting too deep");
      return nullptr;
    }
    if (eof()) {
      fail("unexpected end of input looking for a value");
      return nullptr;
    }
    char c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"' || c == '\'') {
      std::string str = string();
      return boost::json::string(str);
    }
    // Keywords match by prefix and literal then rejects a following identifier byte, so "trueish"
    // fails instead of reading true.
    if (startsWith("true")) return literal(4, true);
    if (startsWith("false")) return literal(5, false);
    if (startsWith("null")) {
      literal(4, false);
      return nullptr;
    }
    // A leading '.', '+', 'I' or 'N' also starts a number, for forms such as .5, +1, Infinity and
    // NaN.
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') || c == 'I' || c == 'N') return number();
    fail(fmt::format("invalid character {} looking for beginning of value", show(i_)));
    return nullptr;
  }

  // Reads a keyword; it must not run on into an identifier.
  bool literal(std::size_t n, bool v) {
    i_ += n;
    if (!eof() && identifierByte(peek())) {
      fail(fmt::format("invalid character {} in literal", show(i_)));
    }
    return v;
  }

  // Bytes at or above 0x80 count as identifier bytes, so unquoted keys may hold UTF-8 text;
  // memberName turns away the multi-byte spaces separately.
  static bool identifierByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  boost::json::value object(int depth) {
    ++i_;  // {
    boost::json::object obj;
    while (true) {
      skipSpace();
      if (err_.failed()) return nullptr;
      if (peek() == '}') {
        ++i_;
        return obj;
      }
      if (eof()) {
        fail("unexpected end of input in object");
        return nullptr;
      }
      std::string key = memberName();
      if (err_.failed()) return nullptr;
      skipSpace();
      if (err_.failed()) return nullptr;
      if (peek() != ':') {
        fail(fmt::format("invalid character {} after object key", show(i_)));
        return nullptr;
      }
      ++i_;
      skipSpace();
      if (err_.failed()) return nullptr;
      // The key is pushed before the value is parsed, so this member's hook and those of nested
      // members see the full path.
      path_.push_back(key);
      std::size_t start = i_;
      boost::json::value v = value(depth + 1);
      if (err_.failed()) return nullptr;
      if (hook_) hook_(path_, s_.substr(start, i_ - start));
      path_.pop_back();
      // A repeated key replaces the earlier value, while the hook is called for each occurrence.
      obj[key] = std::move(v);
      skipSpace();
      if (err_.failed()) return nullptr;
      // A ',' followed on the next pass by '}' is accepted, so trailing commas work here and in
      // arrays.
      if (peek() == ',') {
        ++i_;
      } else if (eof()) {
        fail("unexpected end of input in object");
        return nullptr;
      } else if (peek() != '}') {
        fail(fmt::format("invalid character {} after object member", show(i_)));
        return nullptr;
      }
    }
  }

  boost::json::value array(int depth) {
    ++i_;  // [
    boost::json::array arr;
    while (true) {
      skipSpace();
      if (err_.failed()) return nullptr;
      if (peek() == ']') {
        ++i_;
        return arr;
      }
      if (eof()) {
        fail("unexpected end of input in array");
        return nullptr;
      }
      arr.push_back(value(depth + 1));
      if (err_.failed()) return nullptr;
      skipSpace();
      if (err_.failed()) return nullptr;
      if (peek() == ',') {
        ++i_;
      } else if (eof()) {
        fail("unexpected end of input in array");
        return nullptr;
      } else if (peek() != ']') {
        fail(fmt::format("invalid character {} after array element", show(i_)));
        return nullptr;
      }
    }
  }

  std::string memberName() {
    char c = peek();
    if (c == '"' || c == '\'') return string();
    std::string name;
    bool first = true;
    while (!eof()) {
      c = peek();
      if (c == '\\') {
        std::size_t at = i_;
        if (peek(1) != 'u') {
          fail("invalid escape in identifier");
          return {};
        }
        i_ += 2;
        std::uint32_t cp = hex(4);
        if (err_.failed()) return {};
        if (!(cp == '$' || cp == '_' || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp >= 0x80 ||
              (!first && cp >= '0' && cp <= '9'))) {
          failAt(at, "invalid identifier escape");
          return {};
        }
        appendUtf8(name, cp);
      } else if (identifierByte(c) && !(first && c >= '0' && c <= '9') && !unicodeSpace()) {
        name += c;
        ++i_;
      } else {
        break;
      }
      first = false;
    }
    // An empty name means the first character cannot start a key, as in "{:1}".
    if (name.empty()) fail(fmt::format("invalid character {} looking for object key", show(i_)));
    return name;
  }

  // Reads exactly the given number of hex digits, most significant first: "00e9" gives 0xe9 = 233.
  std::uint32_t hex(int digits) {
    std::uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      char c = peek();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) {
        fail(fmt::format("invalid character {} in escape", show(i_)));
        return 0;
      }
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++i_;
    }
    return v;
  }

  // Writes cp as one to four UTF-8 bytes, e.g. 0xe9 becomes 0xc3 0xa9; combined surrogate pairs
  // reach at most 0x10ffff, which four bytes cover.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  std::string string() {
    char quote = peek();
    std::size_t start = i_;
    ++i_;
    std::string out;
    while (true) {
      if (eof()) {
        failAt(start, "unterminated string");
        return {};
      }
      char c = peek();
      if (c == quote) {
        ++i_;
        return out;
      }
      // A raw line break inside quotes is an error; only an escaped one continues the string.
      if (c == '\n' || c == '\r') {
        fail("line break in string");
        return {};
      }
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      ++i_;
      if (eof()) {
        failAt(start, "unterminated string");
        return {};
      }
      if (startsWith("\xe2\x80\xa8") || startsWith("\xe2\x80\xa9")) {
        i_ += 3;  // an escaped line separator continues the line
        continue;
      }
      c = peek();
      ++i_;
      switch (c) {
        case '\'':
          out += '\'';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case '\n':
          break;  // a line continuation
        case '\r':
          if (peek() == '\n') ++i_;
          break;
        // \0 gives a NUL byte only when no digit follows; "\01" and "\1" through "\9" are errors.
        case '0':
          if (peek() >= '0' && peek() <= '9') {
            fail("invalid escape '\\0' followed by a digit");
            return {};
          }
          out += '\0';
          break;
        case 'x':
          // \x gives a code point below 0x100 written as UTF-8, so \xe9 becomes two bytes.
          appendUtf8(out, hex(2));
          break;
        case 'u': {
          std::uint32_t cp = hex(4);
          if (cp >= 0xd800 && cp <= 0xdbff && peek() == '\\' && peek(1) == 'u') {
            std::size_t save = i_;
            i_ += 2;
            std::uint32_t lo = hex(4);
            if (lo >= 0xdc00 && lo <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              // Not a low surrogate: rewind so that the second escape is read on its own.
              i_ = save;
            }
          }
          // Any surrogate still unpaired becomes U+FFFD, so the output stays valid UTF-8.
          if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
          appendUtf8(out, cp);
          break;
        }
        default:
          if (c >= '1' && c <= '9') {
            failAt(i_ - 1, "invalid escape of a digit");
            return {};
          }
          out += c;  // any other escaped character stands for itself
      }
      if (err_.failed()) return {};
    }
  }

  boost::json::value number() {
    std::size_t start = i_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++i_;
    }
    if (startsWith("Infinity")) {
      // literal rejects an identifier byte right after Infinity or NaN; the sign applies to
      // Infinity and is dropped for NaN.
      literal(8, false);
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (startsWith("NaN")) {
      literal(3, false);
      return std::numeric_limits<double>::quiet_NaN();
    }
    // Hex comes after an optional sign, so "-0x10" gives -16.
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      i_ += 2;
      std::size_t digitsAt = i_;
      while (std::isxdigit(static_cast<unsigned char>(peek()))) ++i_;
      if (i_ == digitsAt) {
        fail(fmt::format("invalid character {} in hexadecimal number", show(i_)));
        return nullptr;
      }
      if (!eof() && identifierByte(peek())) {
        fail(fmt::format("invalid character {} after number", show(i_)));
        return nullptr;
      }
      return integer(s_.substr(digitsAt, i_ - digitsAt), 16, negative, start);
    }
    std::size_t intStart = i_;
    while (peek() >= '0' && peek() <= '9') ++i_;
    std::size_t intLen = i_ - intStart;
    // "0" alone is fine, but "012" fails, pointing at the second digit.
    if (intLen > 1 && s_[intStart] == '0') {
      failAt(intStart + 1, "invalid leading zero in number");
      return nullptr;
    }
    bool isFloat = false;
    std::size_t fracLen = 0;
    if (peek() == '.') {
      isFloat = true;
      ++i_;
      std::size_t f = i_;
      while (peek() >= '0' && peek() <= '9') ++i_;
      fracLen = i_ - f;
    }
    // Either side of the dot may be empty, but not both: "5." and ".5" are numbers, "." is not.
    if (intLen == 0 && fracLen == 0) {
      fail(fmt::format("invalid character {} in number", show(i_)));
      return nullptr;
    }
    if (peek() == 'e' || peek() == 'E') {
      isFloat = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      std::size_t e = i_;
      while (peek() >= '0' && peek() <= '9') ++i_;
      if (i_ == e) {
        fail(fmt::format("invalid character {} in exponent", show(i_)));
        return nullptr;
      }
    }
    // A number must end at a byte that cannot continue it; "1.2.3" fails at the second dot.
    if (!eof() && (identifierByte(peek()) || peek() == '.')) {
      fail(fmt::format("invalid character {} after number", show(i_)));
      return nullptr;
    }
    if (!isFloat) return integer(s_.substr(intStart, intLen), 10, negative, start);
    std::string text(s_.substr(intStart, i_ - intStart));
    // strtod gets the unsigned text, with a 0 placed before a bare dot; the sign is applied
    // afterwards.
    if (text.front() == '.') text.insert(text.begin(), '0');
    double d = std::strtod(text.c_str(), nullptr);
    return negative ? -d : d;
  }

  // An integer that fits 64 bits stays an integer; a larger one becomes a
  // floating-point number, as in plain JSON.
  boost::json::value integer(std::string_view digits, int base, bool negative, std::size_t start) {
    std::uint64_t u = 0;
    // The digits were checked by number, so a from_chars failure here means the value overflows 64
    // bits.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!negative) {
        // Non-negative values up to INT64_MAX stay int64; larger ones up to UINT64_MAX become
        // uint64.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return static_cast<std::int64_t>(u);
        }
        return u;
      }
      // Negatives reach down to -2^63: 0 - u wraps in unsigned arithmetic, so u = 2^63 becomes
      // INT64_MIN.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return static_cast<std::int64_t>(0 - u);
      }
    }
    // A hex number outside these ranges is an error, while a decimal one falls back to a double.
    if (base == 16) {
      failAt(start, "hexadecimal number out of range");
      return nullptr;
    }
    double d = std::strtod(std::string(digits).c_str(), nullptr);
    return negative ? -d : d;
  }

  // s_ and hook_ refer to parse's arguments and must outlive the parser; path_ is the stack of
  // keys from the root to the member being parsed.
  std::string_view s_;
  const MemberHook& hook_;
  std::size_t i_ = 0;
  base::Error err_;
  std::vector<std::string> path_;
};

}  // namespace

base::Result<boost::json::value> parse(std::string_view text, const MemberHook& hook) {
  Parser p(text, hook);
  return p.document();
}

}  // namespace json5
