#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "file_text.h"

extern char** environ;

namespace testing_support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::vector<std::string> env, std::string logPath)
    : log_(std::move(logPath)) {
  // Everything the child needs is made before the fork: only plain system
  // calls are safe in the child of a process with threads.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Emptied before the fork, so that no reader sees what an earlier process
  // wrote to the same file while the child has yet to open it.
  const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ == 0) {
    if (fd < 0) _exit(127);
    dup2(fd, 1);
    dup2(fd, 2);
    close_range(3, ~0U, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (fd >= 0) ::close(fd);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ChildProcess::exitStatus(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool ChildProcess::signal(int sig) { return running() && kill(pid_, sig) == 0; }

std::string ChildProcess::log() const { return readText(log_); }

namespace {

// The first sanitizer report in the output: its first lines and its
// summary; empty when there is none. A leak check that could not run says
// so, and counts: the stop would otherwise pass unchecked.
std::string sanitizerReport(const std::string& output) {
  std::size_t at = std::string::npos;
  for (const char* headline : {"ERROR: LeakSanitizer", "LeakSanitizer has encountered a fatal error",
                               "ERROR: AddressSanitizer", ": runtime error: "}) {
    at = std::min(at, output.find(headline));
  }
  if (at == std::string::npos) return "";
  at = output.rfind('\n', at);
  std::istringstream lines(output.substr(at == std::string::npos ? 0 : at + 1));
  std::string report;
  int kept = 0;
  for (std::string line; std::getline(lines, line);) {
    if (kept++ < 40) {
      report += line + "\n";
    } else if (line.rfind("SUMMARY: ", 0) == 0) {
      report += "...\n" + line + "\n";
      break;
    }
  }
  return report;
}

// Where a copy of the output is kept for a look after the test: the
// output itself is in the test's temporary directory, which goes with it.
std::string keptCopy(const ChildProcess& process) {
  std::string path = (std::filesystem::temp_directory_path() / "velmoric-stopped-XXXXXX.log").string();
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return process.logPath() + " (removed with the test's directory)";
  ::close(fd);
  writeText(path, process.log());
  return path;
}

}  // namespace

void stopChecked(ChildProcess& process, std::chrono::seconds limit) {
  if (!process.signal(SIGTERM)) return;
  const auto status = process.exitStatus(limit);
  if (!status) {
    process.signal(SIGKILL);
    process.exitStatus(std::chrono::seconds(60));
    ADD_FAILURE() << "The process did not end within " << limit.count()
                  << " s of SIGTERM.\nIts whole output: " << keptCopy(process);
    return;
  }
  if (auto report = sanitizerReport(process.log()); !report.empty()) {
    ADD_FAILURE() << "Stopped with SIGTERM, the process ended with status " << *status << " and a sanitizer's report:\n"
                  << report << "Its whole output: " << keptCopy(process);
  }
}

std::vector<std::string> environmentWith(std::vector<std::string> first) {
  for (char** e = environ; *e != nullptr; ++e) first.emplace_back(*e);
  return first;
}

}  // namespace testing_support
