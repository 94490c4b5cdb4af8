// A destination that has stopped reading, and an application that writes
// into a connection until the tunnel holds its bytes back: for the tests of
// what a proxy does while data cannot move on.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

// Accepts every connection on 127.0.0.1 and neither reads nor writes until
// the test does; a small receive buffer makes writers towards it stall soon.
class StalledDestination {
 public:
  StalledDestination() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 << 10;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // accepted ones inherit it
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), len) == 0 && ::listen(listener_, 128) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
      port_ = ntohs(at.sin_port);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~StalledDestination() {
    stop_ = true;
    acceptor_.join();
    ::close(listener_);
    for (int fd : accepted()) ::close(fd);
  }
  StalledDestination(const StalledDestination&) = delete;
  StalledDestination& operator=(const StalledDestination&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<int> accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Waits (bounded) until n connections have been accepted.
  bool waitAccepted(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (accepted().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return accepted().size() >= n;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      accepted_.push_back(fd);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<int> accepted_;
  std::thread acceptor_;
};

// Writes a repeating pattern into fd (switched to non-blocking) until `bytes`
// are written, nothing has moved for `quiet`, the connection fails or
// `limit` has passed; returns how many bytes were written. `from` is the
// pattern offset of the first byte, so that a later call carries on.
inline std::size_t writeUntilStalled(int fd, std::size_t bytes, std::chrono::milliseconds quiet,
                                     std::chrono::seconds limit, std::size_t from = 0) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<std::uint8_t> chunk(64 << 10);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto moved = std::chrono::steady_clock::now();
  std::size_t done = 0;
  while (done < bytes && std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - moved < quiet) {
    const std::size_t n = std::min(chunk.size(), bytes - done);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((from + done + i) % 251);
    const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      moved = std::chrono::steady_clock::now();
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
  return done;
}

// Reads from fd until n bytes have come, it ends or fails, or `limit` has
// passed.
inline std::vector<std::uint8_t> readUpTo(int fd, std::size_t n, std::chrono::seconds limit) {
  std::vector<std::uint8_t> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::uint8_t> buf(64 << 10);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - got.size()), MSG_DONTWAIT);
    if (r > 0) {
      got.insert(got.end(), buf.begin(), buf.begin() + r);
      continue;
    }
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
  }
  return got;
}

// A connection to 127.0.0.1:socksPort through which a SOCKS5 CONNECT to
// 127.0.0.1:dstPort has succeeded; -1 when any step failed.
inline int socks5ConnectTo(std::uint16_t socksPort, std::uint16_t dstPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(socksPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::uint8_t greeting[] = {5, 1, 0};
  const std::uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(dstPort >> 8), std::uint8_t(dstPort & 0xff)};
  std::uint8_t method[2] = {}, reply[10] = {};
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                  ::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL) == sizeof greeting &&
                  ::recv(fd, method, sizeof method, MSG_WAITALL) == sizeof method && method[1] == 0 &&
                  ::send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
                  ::recv(fd, reply, sizeof reply, MSG_WAITALL) == sizeof reply && reply[1] == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testing_support
