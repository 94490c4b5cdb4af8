// Standard Base64 (RFC 4648 alphabet, "=" padding), by the TLS library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Line breaks are skipped; anything else outside the alphabet, a missing or
// misplaced padding, or a length that is no whole number of groups fails.
base::Result<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace base
