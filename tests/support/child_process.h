// A program the tests run as a child process, its standard output and error
// in a log file: killed when the object goes, or, for an executable of ours,
// stopped as a service manager stops it and checked (CheckedProcess).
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
  virtual ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status (128 + signal when killed) once the process has ended
  // within the limit.
  std::optional<int> exitStatus(std::chrono::milliseconds limit);
  bool running() { return !exitStatus(std::chrono::milliseconds(0)); }
  // Sends the signal while the process runs; false when it has ended.
  bool signal(int sig);
  std::string log() const;
  const std::string& logPath() const { return log_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The sanitizer build checks for leaks only when a process ends, by itself or
// by an orderly stop: killing it skips the check. So a process still running
// is sent SIGTERM, and given the limit to end (the stop's own steps and
// packet-filter deletions take up to about twenty seconds, the leak check a
// few more on a loaded machine); then it is killed. The current test fails
// when that end shows a fault: a sanitizer's report in the output (a leak,
// or a memory or undefined-behaviour error during the stop), or no end
// within the limit. The exit status alone fails nothing: a process still
// starting has no handler for the signal yet, and one may end by itself
// (a client out of retries, a test's own SIGKILL) just as the stop comes. A
// process that has ended already is left as it is.
void stopChecked(ChildProcess& process, std::chrono::seconds limit = std::chrono::seconds(60));

// An executable of ours under test: stopped and checked when the object goes.
class CheckedProcess : public ChildProcess {
 public:
  using ChildProcess::ChildProcess;
  ~CheckedProcess() override { stopChecked(*this); }
};

// The test process's own environment with the given entries in front (they
// win over the inherited ones).
std::vector<std::string> environmentWith(std::vector<std::string> first);

}  // namespace testing_support
