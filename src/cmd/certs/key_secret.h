// Secrets the server derives from its own private key, so that they survive
// a restart for as long as the key does without a state file of their own.
// Each purpose gets an unrelated secret; none reveals the key.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace certs {

inline constexpr std::string_view statelessResetSecretPurpose = "velmoric stateless reset";
inline constexpr std::string_view metricsLabelSecretPurpose = "velmoric metrics label";

// HKDF-SHA256 over the key's private value, so the same key gives the same
// secret whichever PEM layout holds it. 32 bytes.
base::Result<std::vector<std::uint8_t>> deriveKeySecret(std::string_view keyPEM, std::string_view purpose);

}  // namespace certs
