// ASCII letter case, for the names and keys that protocols and file formats
// match without regard to it: header and scheme names, configuration and
// JSON keys, host names. Bytes outside A-Z and a-z are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace base {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Whether a and b are the same text but for the case of ASCII letters.
constexpr bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace base
