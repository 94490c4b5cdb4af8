/*
 * Starts programs through posix_spawnp, which searches PATH and runs no shell, optionally sending
 * stdout and stderr to /dev/null; runProgram waits for that child, while runCommandLine goes
 * through popen and sh and collects standard output.
 */
#include "program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

extern char** environ;

namespace testing_support {

pid_t startProgram(std::vector<std::string> argv, Output output) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // argv is taken by value so data() yields the writable char* the spawn call wants; the list must
  // end with nullptr.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == Output::discarded) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool runProgram(std::vector<std::string> argv, Output output) {
  const pid_t pid = startProgram(std::move(argv), output);
  if (pid <= 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal is not WIFEXITED, so it counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ShellResult runCommandLine(const std::string& command) {
  ShellResult res;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return res;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) res.out.append(buf, n);
  const int st = ::pclose(p);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

}  // namespace testing_support
