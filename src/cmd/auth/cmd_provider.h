// Authentication by a local program: it is run once per client with the
// client's address, its authentication bytes and the granted rates; exit
// status 0 admits, its standard output is the message.
#pragma once

#include <string>
#include <vector>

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

// What a program run produced.
struct ProgramResult {
  int exitStatus = -1;  // when it exited
  int termSignal = 0;   // when a signal ended it
  std::string output;   // standard output in full
};

// Runs path (PATH is searched when it has no slash) with args, standard input
// from the null device, standard output collected and standard error dropped,
// and waits for it to end without blocking the calling thread. An error means
// it could not be started or waited for.
base::Task<base::Result<ProgramResult>> runProgram(std::string path, std::vector<std::string> args);

}  // namespace auth
