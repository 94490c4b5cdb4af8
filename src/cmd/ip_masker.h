// Keeps client and destination addresses out of the logs at full precision:
// the IP part of an address text is replaced by its network prefix.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cmd {

class IPMasker {
 public:
  std::optional<std::array<std::uint8_t, 4>> IPv4Mask;
  std::optional<std::array<std::uint8_t, 16>> IPv6Mask;

  // Sets the masks from prefix lengths; lengths outside 1..31 and 1..127
  // leave the family unmasked.
  void setPrefixes(std::uint64_t v4, std::uint64_t v6);

  // The text to log for an address text ("host:port", "[v6]:port", a bare
  // host); anything that is no IP address comes back unchanged.
  std::string mask(std::string_view address) const;
};

// Written once during start-up, read-only afterwards.
IPMasker& processIPMasker();

}  // namespace cmd
