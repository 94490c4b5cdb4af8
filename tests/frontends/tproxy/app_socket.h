// Plain blocking sockets for the application's side of a diverted network:
// what matters there is what a program's own socket sees, so the tests use
// one as a program would, every wait bounded by the socket's own time-outs.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ostream>
#include <string>
#include <utility>

namespace testing_support {

// A socket descriptor, closed with the object.
class AppSocket {
 public:
  AppSocket() = default;
  explicit AppSocket(int fd) : fd_(fd) {}
  AppSocket(AppSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  AppSocket& operator=(AppSocket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~AppSocket() { reset(); }
  AppSocket(const AppSocket&) = delete;
  AppSocket& operator=(const AppSocket&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends all of text; false when the connection fails first.
  bool sendAll(const std::string& text) const {
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// How a connection's incoming side ended.
enum class StreamEnd { eof, reset, timedOut, otherError };

inline const char* toString(StreamEnd e) {
  switch (e) {
    case StreamEnd::eof:
      return "end of stream";
    case StreamEnd::reset:
      return "reset";
    case StreamEnd::timedOut:
      return "still open when the socket's time-out ran out";
    case StreamEnd::otherError:
      break;
  }
  return "another error";
}

inline void PrintTo(StreamEnd e, std::ostream* os) { *os << toString(e); }

struct ReadToEnd {
  std::string bytes;
  StreamEnd end = StreamEnd::otherError;
};

// Reads until the connection ends, or until a single read has waited for the
// socket's receive time-out.
inline ReadToEnd readToEnd(const AppSocket& s) {
  ReadToEnd r;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      r.end = StreamEnd::eof;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == ECONNRESET) {
      r.end = StreamEnd::reset;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r.end = StreamEnd::timedOut;
    }
    return r;
  }
}

}  // namespace testing_support
