// A process out of descriptors with clients waiting at a listener of its
// own, for the tests of what a listener does when accepting fails for want
// of descriptors. It lowers the soft RLIMIT_NOFILE of the whole process:
// ctest runs each test in a process of its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace testing_support {

class FullDescriptorTable {
 public:
  // Makes `waiting` sockets while there is room, then lowers the limit to
  // the descriptors open now and connects them to 127.0.0.1:port: they wait
  // in the listener's backlog, and every accept fails until leave().
  FullDescriptorTable(std::uint16_t port, int waiting) {
    for (int i = 0; i < waiting; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      fds_.push_back(fd);
    }
    if (fds_.empty() || ::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    // The lowest free descriptor: every one below it is taken.
    const int lowest = ::fcntl(fds_.front(), F_DUPFD_CLOEXEC, 0);
    if (lowest < 0) return;
    ::close(lowest);
    rlimit full = saved_;
    full.rlim_cur = static_cast<rlim_t>(lowest);
    if (::setrlimit(RLIMIT_NOFILE, &full) != 0) return;
    lowered_ = true;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : fds_) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ++connected_;
    }
  }
  ~FullDescriptorTable() { leave(); }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

  // Whether the table is full and every client waits.
  bool full() const { return lowered_ && connected_ == fds_.size(); }

  // Restores the limit, then closes the waiting clients.
  void leave() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
  std::size_t connected_ = 0;
  rlimit saved_{};
  bool lowered_ = false;
};

// User and system CPU time of the whole process so far, in seconds.
inline double processCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace testing_support
