// The outcome of one client authentication check.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "net/addr.h"

namespace auth {

// A failure of the check itself (not a refusal by the service or program).
// The server logs it at error level as `message` with the field `error`, or
// `code` when the service answered with an unexpected status.
struct Failure {
  std::string message;
  base::Error error;
  std::optional<unsigned> code;
};

struct Verdict {
  bool ok = false;
  // Sent to the client with the verdict.
  std::string msg;
  std::optional<Failure> failure;
};

// The message a client receives when the check itself failed: it never learns
// why.
inline constexpr std::string_view internalErrorMsg = "internal error";

// A server's authentication check: client address, authentication bytes, the
// granted send and receive rates in bytes per second. The address and the
// bytes must stay valid until the returned task has completed.
using AuthFunc = std::function<base::Task<Verdict>(const net::Endpoint& addr, std::span<const std::uint8_t> auth,
                                                   std::uint64_t send, std::uint64_t recv)>;

}  // namespace auth
