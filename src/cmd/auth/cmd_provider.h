// Authentication by a local program: it is run once per client with the
// client's address, its authentication bytes and the granted rates; exit
// status 0 admits, its standard output is the message.
#pragma once

#include <string>

#include "base/result.h"
#include "cmd/auth/verdict.h"

namespace auth {

class CmdAuthProvider {
 public:
  // cmd: a path, or a name searched for in PATH.
  explicit CmdAuthProvider(std::string cmd) : cmd_(std::move(cmd)) {}

  // Never blocks the calling thread; there is no time limit: the check lasts
  // as long as the program runs.
  base::Task<Verdict> auth(const net::Endpoint& addr, std::span<const std::uint8_t> payload, std::uint64_t send,
                           std::uint64_t recv) const;

  const std::string& cmd() const { return cmd_; }

 private:
  std::string cmd_;
};

}  // namespace auth
