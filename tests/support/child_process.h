// An executable under test run as a child process, its standard output and
// error in a log file; killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // env is the child's whole environment. The test's own descriptors (its
  // sockets among them) are closed in the child, so a server the test runs
  // can come back on its port while the child lives.
  ChildProcess(const std::vector<std::string>& argv, std::vector<std::string> env, std::string logPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status (128 + signal when killed) once the process has ended
  // within the limit.
  std::optional<int> exitStatus(std::chrono::milliseconds limit);
  bool running() { return !exitStatus(std::chrono::milliseconds(0)); }
  // Sends the signal while the process runs; false when it has ended.
  bool signal(int sig);
  std::string log() const;

 private:
  std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The test process's own environment with the given entries in front (they
// win over the inherited ones).
std::vector<std::string> environmentWith(std::vector<std::string> first);

}  // namespace testing_support
