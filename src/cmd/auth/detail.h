// Internals of the providers, exposed for their tests.
#pragma once

#include <span>
#include <string>

#include "base/result.h"
#include "net/addr.h"

namespace auth::detail {

// The body of the request to an authentication service.
std::string encodeAuthRequest(const net::Endpoint& addr, std::span<const std::uint8_t> payload, std::uint64_t send,
                              std::uint64_t recv);

struct AuthResponse {
  bool ok = false;
  std::string msg;
};
base::Result<AuthResponse> decodeAuthResponse(std::string_view body);

}  // namespace auth::detail
