// Internals of the providers, exposed for their tests.
#pragma once

#include <sys/types.h>

#include "base/result.h"
#include "base/task.h"

namespace auth::detail {

// Reaps pid with a blocking waitpid on a thread of its own (for kernels
// without process descriptors); returns the wait status.
base::Task<base::Result<int>> waitExitOnThread(pid_t pid);

}  // namespace auth::detail

#include <span>
#include <string>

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
