// An authentication program for a server under test that holds its checks:
// it admits one password at once and holds every other check with a child
// of its own, noting the pids, so that a test can see when a check ends and
// whether what it started ended with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "temp_dir.h"

namespace testing_support {

// Whether a process no longer runs: gone, or a zombie.
inline bool notRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, comm, state;
  if (!(stat >> pidText >> comm >> state)) return true;
  return state == "Z" || state == "X";
}

// The pids the authentication program noted, by the word before them.
inline std::vector<pid_t> notedPids(const std::string& file, const std::string& word) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  std::string w;
  for (pid_t pid; in >> w >> pid;) {
    if (w == word) out.push_back(pid);
  }
  return out;
}

// A program that admits the password admitted and holds every other check
// with a child of its own, noting its pid ("sh") and the child's ("child")
// in pidFile. Returns its path.
inline std::string writeHangingCheck(const TempDir& dir, const std::string& pidFile,
                                     const std::string& admitted = "right") {
  const std::string program = dir.file("check.sh");
  writeText(program, "#!/bin/sh\necho sh $$ >> '" + pidFile + "'\n[ \"$2\" = '" + admitted +
                         "' ] && { echo Welcome; exit 0; }\nsleep 600 &\necho child $! >> '" + pidFile + "'\nwait\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// Waits (bounded) until the program has noted n children.
inline bool childrenNoted(const std::string& pidFile, std::size_t n) {
  using namespace std::chrono_literals;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       notedPids(pidFile, "child").size() < n && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  return notedPids(pidFile, "child").size() == n;
}

// The pids the program noted ("sh" and "child") that still run after the
// limit; empty once every check and what it started have ended.
inline std::vector<pid_t> checksStillRunning(const std::string& pidFile, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  std::vector<pid_t> running;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const char* word : {"sh", "child"}) {
    for (pid_t pid : notedPids(pidFile, word)) {
      while (!notRunning(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
      if (!notRunning(pid)) running.push_back(pid);
    }
  }
  return running;
}

}  // namespace testing_support
