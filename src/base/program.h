// Running another program: without a shell, with standard input from the
// null device, its standard output and error collected.
// The program runs in the calling thread's network namespace (what it
// changes, a packet filter for one, is that namespace's).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"

namespace base {

// What a program run produced.
struct ProgramResult {
  int exitStatus = -1;  // when it exited
  int termSignal = 0;   // when a signal ended it
  std::string output;   // standard output in full
  std::string errors;   // standard error in full: what the program says went wrong
};

// "No time limit".
inline constexpr Duration noLimit = Duration::max();

// Runs path (PATH is searched when it has no slash) with args and waits for it
// to end without blocking the calling thread. The program leads a process
// group of its own: its exit ends the run, with its status and what it
// wrote, and kills what it started and left running. A program still
// running when limit has passed is killed, together with what it started,
// and the error is a time-out naming it. A cancelled run kills them likewise
// and reaps the program before it ends. Any other error means it could not
// be started or waited for.
Task<Result<ProgramResult>> runProgram(std::string path, std::vector<std::string> args, Duration limit = noLimit);

// The same for a thread that may block and has no event loop to run (a
// process on its way out): waits on this thread, at most limit. Standard
// output and error are dropped.
Result<ProgramResult> runProgramBlocking(const std::string& path, const std::vector<std::string>& args, Duration limit);

namespace detail {

// Returns once pid has exited, waiting on a thread of its own (for kernels
// without process descriptors); pid is left for the caller to reap.
Task<Error> waitExitOnThread(pid_t pid);

}  // namespace detail

}  // namespace base
