// Text as authentication bytes, for the authentication tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace testutil {

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace testutil
