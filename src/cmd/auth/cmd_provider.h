// Authentication by a local program: it is run once per client with the
// client's address, its authentication bytes and the granted rates; exit
// status 0 admits, its standard output is the message.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "cmd/auth/verdict.h"

namespace auth {

// How long a check may take by default: as long as the HTTP service's.
inline constexpr base::Duration defaultCmdTimeout = std::chrono::seconds(10);

class CmdAuthProvider {
 public:
  // cmd: a path, or a name searched for in PATH.
  explicit CmdAuthProvider(std::string cmd, base::Duration timeout = defaultCmdTimeout)
      : cmd_(std::move(cmd)), timeout_(timeout) {}

  // Never blocks the calling thread. A program still running after the
  // time-out is killed with what it started and the check fails; a check
  // that is cancelled (its client has gone) kills them too.
  base::Task<Verdict> auth(const net::Endpoint& addr, std::span<const std::uint8_t> payload, std::uint64_t send,
                           std::uint64_t recv) const;

  const std::string& cmd() const { return cmd_; }

 private:
  std::string cmd_;
  base::Duration timeout_;
};

}  // namespace auth
