#include "net/ready_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace net {

ReadyWatch::ReadyWatch(const boost::asio::any_io_executor& ex, int fd, std::uint32_t events)
    : set_(ex), fd_(fd), events_(events) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    err_ = base::Error::FromErrno(errno);
    return;
  }
  boost::system::error_code ec;
  set_.assign(ep, ec);
  if (ec) {
    ::close(ep);
    err_ = base::Error::FromCode(ec);
  }
}

bool ReadyWatch::watch() {
  if (watching_) return true;
  if (!set_.is_open()) return false;
  // Level-triggered inside the set: a descriptor that is ready already when
  // added makes the set ready at once, so no wake-up is lost between the
  // caller's last try and this.
  epoll_event ev{};
  ev.events = events_;
  ev.data.fd = fd_;
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd_, &ev) == 0 || errno == EEXIST) watching_ = true;
  return watching_;
}

void ReadyWatch::unwatch() {
  if (!watching_) return;
  watching_ = false;
  epoll_event ev{};
  ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fd_, &ev);
}

void ReadyWatch::cancel() {
  boost::system::error_code ec;
  set_.cancel(ec);
}

}  // namespace net
