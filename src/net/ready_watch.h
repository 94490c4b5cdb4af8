// Waits for one descriptor to become readable or writable through an epoll
// set of its own, which the context's reactor watches in the descriptor's
// place. Unlike a socket registered with the reactor, whose every arriving
// datagram wakes the context's thread whether or not anyone waits, the
// descriptor here is watched only between watch() and unwatch(): a reader
// that drains a socket on a timer of its own unwatches it for the pause, and
// the datagrams of the pause wake no one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>

#include "base/error.h"

namespace net {

class ReadyWatch {
 public:
  // events: EPOLLIN or EPOLLOUT. fd stays the caller's.
  ReadyWatch(const boost::asio::any_io_executor& ex, int fd, std::uint32_t events);
  ReadyWatch(const ReadyWatch&) = delete;
  ReadyWatch& operator=(const ReadyWatch&) = delete;

  // Why the watch cannot work (no epoll set), or none.
  const base::Error& error() const { return err_; }

  // Both idempotent. Call on the executor the watch was made with. watch()
  // is false when the descriptor cannot be watched (then a wait would never
  // end).
  bool watch();
  void unwatch();
  bool watching() const { return watching_; }

  // Completes with void(error_code) once the watched descriptor is ready (or
  // may be: a wake-up is a hint, the caller tries again), operation_aborted
  // after cancel(). Call after a successful watch().
  template <class Token>
  auto asyncWait(Token&& token) {
    return set_.async_wait(boost::asio::posix::descriptor_base::wait_read, std::forward<Token>(token));
  }
  void cancel();

 private:
  boost::asio::posix::stream_descriptor set_;
  int fd_;
  std::uint32_t events_;
  bool watching_ = false;
  base::Error err_;
};

}  // namespace net
