// The process's one SHA-256 and its one constant-time comparison of secrets.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace base {

using Sha256 = std::array<std::uint8_t, 32>;

// The digest of the parts laid end to end, without joining them first.
Sha256 sha256(std::initializer_list<std::span<const std::uint8_t>> parts);
Sha256 sha256(std::string_view bytes);

// Same length and same bytes, in a time that does not tell how many leading
// bytes matched.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool sameBytes(std::string_view a, std::string_view b);

}  // namespace base
