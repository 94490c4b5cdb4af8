/*
 * Wraps an Asio UDP socket as a PacketConn that can leave the context's reactor. At first, reads
 * and writes use the socket's own async operations on the serial under runTimed. After
 * leaveReactor(), the descriptor is released from Asio into fd_, and readOutside and writeOutside
 * call recvfrom and sendto without blocking, waiting through ReadyWatch epoll sets whenever the
 * socket would block. fd_ >= 0 is the switch every path checks. close() ends pending waits and
 * closes whichever of socket_ or fd_ holds the descriptor.
 */
#include "net/udp_conn.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/local_frames.h"
#include "base/run_on.h"
#include "net/errors.h"
#include "net/timed_op.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

namespace net {

namespace asio = boost::asio;
using asio::use_awaitable;

std::shared_ptr<UDPConn> UDPConn::make(Socket s) { return std::make_shared<UDPConn>(std::move(s)); }

UDPConn::UDPConn(Socket s) : serial_(s.get_executor()), socket_(std::move(s)), deadlines_(serial_.executor()) {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (!ec) local_ = ep;
}

// The epoll sets go before the descriptor they watch is closed.
UDPConn::~UDPConn() {
  readWatch_.reset();
  writeWatch_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// Does nothing once done. The watch is built before release(), so a failure to make the epoll set
// leaves the socket with the reactor as before.
bool UDPConn::leaveReactor() {
  if (fd_ >= 0) return true;
  if (closing_.closed() || !socket_.is_open()) return false;
  auto w = std::make_unique<ReadyWatch>(serial_.executor(), socket_.native_handle(), EPOLLIN);
  if (w->error().failed()) return false;
  boost::system::error_code ec;
  // From here socket_ holds no descriptor; fd_ is closed by close() or the destructor.
  int fd = socket_.release(ec);
  if (ec) return false;
  fd_ = fd;
  readWatch_ = std::move(w);
  return true;
}

// Waits until a read may succeed, without reading: on the reactor through the socket's own wait,
// outside it through readWatch_. A closed connection gives bad_descriptor, even when the close
// came during the wait.
Task<boost::system::error_code> UDPConn::waitReadable() {
  if (closing_.closed()) co_return asio::error::bad_descriptor;
  if (fd_ < 0) {
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(use_awaitable));
    co_return ec;
  }
  // Stays watched after the wait: while a reader keeps waiting between
  // reads, adding and removing the socket each time would cost two system
  // calls a wait.
  if (!readWatch_->watch()) co_return asio::error::bad_descriptor;
  auto self = shared_from_this();
  auto [ec] = co_await readWatch_->asyncWait(asio::as_tuple(use_awaitable));
  if (closing_.closed()) co_return asio::error::bad_descriptor;
  co_return ec;
}

void UDPConn::pauseReadWatch() {
  if (readWatch_) readWatch_->unwatch();
}

// Cancels a waitReadable in progress by whichever path it took; readWatch_ exists only after a
// successful leaveReactor().
void UDPConn::cancelReadWait() {
  boost::system::error_code ec;
  if (readWatch_) {
    readWatch_->cancel();
  } else {
    socket_.cancel(ec);
  }
}

Task<PacketResult> UDPConn::readFrom(std::span<std::uint8_t> buf) {
  if (serial_.here()) co_return co_await readOnStrand(buf);
  co_return co_await base::runOn(serial_.executor(), readOnStrand(buf));
}

Task<IOResult> UDPConn::writeTo(std::span<const std::uint8_t> buf, const Endpoint& to) {
  if (serial_.here()) co_return co_await writeOnStrand(buf, to);
  co_return co_await base::runOn(serial_.executor(), writeOnStrand(buf, to));
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<PacketResult> UDPConn::readOnStrand(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  if (closing_.closed()) co_return PacketResult{0, {}, errClosed()};
  // Outside the reactor, readOutside applies the read deadline itself instead of runTimed.
  if (fd_ >= 0) co_return co_await readOutside(buf);
  Endpoint from;
  auto o = co_await runTimed(deadlines_.read, self, [&](auto token) {
    return socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), from, std::move(token));
  });
  if (o.ec) co_return PacketResult{0, {}, o.error(closing_.closed())};
  co_return PacketResult{o.n, from, {}};
}

Task<IOResult> UDPConn::writeOnStrand(std::span<const std::uint8_t> buf, Endpoint to) {
  auto self = shared_from_this();
  if (closing_.closed()) co_return IOResult{0, errClosed()};
  // An IPv4 destination on an IPv6 socket goes out as a mapped address.
  if (to.address().is_v4() && local_.address().is_v6()) {
    to = Endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  }
  if (fd_ >= 0) co_return co_await writeOutside(buf, to);
  auto o = co_await runTimed(deadlines_.write, self, [&](auto token) {
    return socket_.async_send_to(asio::buffer(buf.data(), buf.size()), to, std::move(token));
  });
  if (o.ec) co_return IOResult{0, o.error(closing_.closed())};
  co_return IOResult{o.n, {}};
}
VELMORIC_LOCAL_FRAMES_END

Task<base::Error> UDPConn::waitTimed(Deadline& d, ReadyWatch& w) {
  // Works like runTimed but for a readiness wait. A deadline already passed gives timeout()
  // without watching, and a wait cancelled by the deadline also gives timeout(), through
  // TimedOutcome.
  auto self = shared_from_this();
  if (!d.begin(self)) {
    d.end();
    co_return base::timeout();
  }
  boost::system::error_code ec;
  // A failed watch() would leave the wait unending, so it is reported as bad_descriptor instead.
  if (w.watch()) {
    std::tie(ec) = co_await w.asyncWait(asio::bind_cancellation_slot(d.slot(), asio::as_tuple(use_awaitable)));
  } else {
    ec = asio::error::bad_descriptor;
  }
  const bool late = d.fired() && ec == asio::error::operation_aborted;
  d.end();
  co_return TimedOutcome{ec, 0, late}.error(closing_.closed());
}

Task<PacketResult> UDPConn::readOutside(std::span<std::uint8_t> buf) {
  // Checked before the first try, so a passed deadline fails even when a datagram is already
  // waiting.
  if (deadlines_.read.passed()) co_return PacketResult{0, {}, base::timeout()};
  for (;;) {
    if (closing_.closed()) co_return PacketResult{0, {}, errClosed()};
    sockaddr_storage name{};
    socklen_t nameLen = sizeof name;
    // MSG_DONTWAIT keeps the call from blocking the context's thread. EAGAIN leads to the wait
    // below, after which the loop tries again, since a wake-up is only a hint.
    auto n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&name), &nameLen);
    if (n >= 0) {
      Endpoint from;
      // The raw sockaddr is copied into the Endpoint and then its length set, so IPv4 and IPv6
      // senders both come out in their own form.
      std::memcpy(from.data(), &name, std::min<std::size_t>(nameLen, from.capacity()));
      from.resize(nameLen);
      co_return PacketResult{static_cast<std::size_t>(n), from, {}};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return PacketResult{0, {}, Error::FromErrno(errno)};
    }
    // The read watch stays added after the wait, as in waitReadable.
    if (auto err = co_await waitTimed(deadlines_.read, *readWatch_); err.failed()) co_return PacketResult{0, {}, err};
  }
}

Task<IOResult> UDPConn::writeOutside(std::span<const std::uint8_t> buf, const Endpoint& to) {
  if (deadlines_.write.passed()) co_return IOResult{0, base::timeout()};
  for (;;) {
    if (closing_.closed()) co_return IOResult{0, errClosed()};
    auto n = ::sendto(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), to.size());
    if (n >= 0) co_return IOResult{static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return IOResult{0, Error::FromErrno(errno)};
    }
    // Watched only for the wait: a writable socket would wake the context
    // after every datagram sent.
    if (!writeWatch_) writeWatch_ = std::make_unique<ReadyWatch>(serial_.executor(), fd_, EPOLLOUT);
    auto err = co_await waitTimed(deadlines_.write, *writeWatch_);
    // Unwatched whatever the outcome, before the error check returns.
    writeWatch_->unwatch();
    if (err.failed()) co_return IOResult{0, err};
  }
}

Error UDPConn::close() {
  // Runs on the serial. Cancelling the watches wakes waits in waitReadable, readOutside and
  // writeOutside, which then see closing_ closed. The read watch is removed while fd_ is still
  // open, so EPOLL_CTL_DEL still names a valid descriptor.
  return closing_.close(serial_.executor(), shared_from_this(), [this] {
    boost::system::error_code ec;
    socket_.close(ec);
    // Pending waits end; closing_ tells them why.
    if (readWatch_) readWatch_->cancel();
    if (writeWatch_) writeWatch_->cancel();
    if (fd_ >= 0) {
      if (readWatch_) readWatch_->unwatch();
      ::close(std::exchange(fd_, -1));
    }
  });
}

Error UDPConn::setDeadline(base::TimePoint t) { return deadlines_.setBoth(shared_from_this(), t); }
Error UDPConn::setReadDeadline(base::TimePoint t) { return deadlines_.setRead(shared_from_this(), t); }
Error UDPConn::setWriteDeadline(base::TimePoint t) { return deadlines_.setWrite(shared_from_this(), t); }

// Outside the reactor, socket_ holds no descriptor, so the option is set on fd_ directly.
Error UDPConn::setReadBuffer(int bytes) {
  if (fd_ >= 0) return setOutside(SO_RCVBUF, bytes);
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  return Error::FromCode(ec);
}

Error UDPConn::setWriteBuffer(int bytes) {
  if (fd_ >= 0) return setOutside(SO_SNDBUF, bytes);
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::send_buffer_size(bytes), ec);
  return Error::FromCode(ec);
}

Error UDPConn::setOutside(int option, int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) {
    return Error::FromErrno(errno);
  }
  return {};
}

int UDPConn::nativeHandle() const {
  if (fd_ >= 0) return fd_;
  return const_cast<Socket&>(socket_).native_handle();
}

// Grows each buffer to at least bytes. The FORCE options can pass the system maximum but need
// privilege; when they fail, the plain option is tried, which the kernel caps. A buffer reported
// at 2*bytes or more is left alone: for bytes of 4 MiB, a reported 8 MiB skips that option.
void raiseSocketBuffers(int fd, int bytes) {
  if (fd < 0) return;
  for (auto [plain, force] : {std::pair{SO_RCVBUF, SO_RCVBUFFORCE}, std::pair{SO_SNDBUF, SO_SNDBUFFORCE}}) {
    int have = 0;
    socklen_t len = sizeof have;
    // The kernel reports twice the size asked for (its bookkeeping share).
    if (::getsockopt(fd, SOL_SOCKET, plain, &have, &len) == 0 && have / 2 >= bytes) continue;
    if (::setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0) {
      ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
  }
}

// An unspecified IPv6 address is opened dual-stack, so one socket also receives IPv4 as mapped
// addresses; writeOnStrand maps IPv4 destinations to match.
base::Result<std::shared_ptr<UDPConn>> listenUDP(asio::any_io_executor ex, const Endpoint& ep) {
  UDPConn::Socket s(ex);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    s.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) s.bind(ep, ec);
  // The address says which listener of the configuration failed.
  if (ec) return Error::FromCode(ec).wrap("listen udp " + toString(ep));
  return UDPConn::make(std::move(s));
}

}  // namespace net
