/*
 * Wraps an Asio TCP socket as a Conn. Every read, write and close runs on the connection's serial,
 * hopping onto it with runOn when called from elsewhere. Each transfer goes through runTimed under
 * its direction's deadline. closing_ marks the connection closed, so operations started after
 * close() fail with errClosed(), and those cut short by it report errClosed() rather than the
 * socket's code. Both endpoints are read once at construction, and TCP_NODELAY is set.
 */
#include "net/tcp_conn.h"

#include <array>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/run_on.h"
#include "net/dialer.h"
#include "net/errors.h"
#include "net/timed_op.h"

namespace net {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {
// Gives an empty Endpoint when the socket cannot report one, for instance a remote endpoint on an
// unconnected socket.
Endpoint endpointOr(const TCPConn::Socket& s, bool local) {
  boost::system::error_code ec;
  auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  return ec ? Endpoint{} : toEndpoint(ep);
}
}  // namespace

std::shared_ptr<TCPConn> TCPConn::make(Socket s) { return std::make_shared<TCPConn>(std::move(s)); }

TCPConn::TCPConn(Socket s)
    : serial_(s.get_executor()),
      socket_(std::move(s)),
      local_(endpointOr(socket_, true)),
      remote_(endpointOr(socket_, false)),
      deadlines_(serial_.executor()) {
  // Turns Nagle's algorithm off; a failure is ignored and the connection works without it.
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

// More pieces than this go unused in one call.
constexpr std::size_t maxPieces = 16;

// Already on the serial, the read runs in place and skips the hop that runOn would add.
Task<IOResult> TCPConn::read(std::span<std::uint8_t> buf) {
  auto b = asio::buffer(buf.data(), buf.size());
  if (serial_.here()) co_return co_await readOnStrand(b);
  co_return co_await base::runOn(serial_.executor(), readOnStrand(b));
}

// Pieces past maxPieces are left out: with 20 pieces, only the first 16 are offered to the single
// read.
Task<IOResult> TCPConn::readVectored(std::span<const std::span<std::uint8_t>> pieces) {
  std::array<asio::mutable_buffer, maxPieces> bufs;
  const std::size_t cnt = std::min(pieces.size(), maxPieces);
  for (std::size_t i = 0; i < cnt; ++i) bufs[i] = asio::buffer(pieces[i].data(), pieces[i].size());
  std::span<const asio::mutable_buffer> seq(bufs.data(), cnt);
  if (serial_.here()) co_return co_await readOnStrand(seq);
  co_return co_await base::runOn(serial_.executor(), readOnStrand(seq));
}

Task<IOResult> TCPConn::write(std::span<const std::uint8_t> buf) {
  auto b = asio::buffer(buf.data(), buf.size());
  if (serial_.here()) co_return co_await writeOnStrand(b);
  co_return co_await base::runOn(serial_.executor(), writeOnStrand(b));
}

Task<IOResult> TCPConn::writeVectored(std::span<const std::span<const std::uint8_t>> pieces) {
  // More pieces than maxPieces go in further calls.
  IOResult total;
  while (!pieces.empty()) {
    std::array<asio::const_buffer, maxPieces> bufs;
    const std::size_t cnt = std::min(pieces.size(), maxPieces);
    for (std::size_t i = 0; i < cnt; ++i) bufs[i] = asio::buffer(pieces[i].data(), pieces[i].size());
    std::span<const asio::const_buffer> seq(bufs.data(), cnt);
    IOResult r;
    if (serial_.here()) {
      r = co_await writeOnStrand(seq);
    } else {
      r = co_await base::runOn(serial_.executor(), writeOnStrand(seq));
    }
    total.n += r.n;
    if (r.err.failed()) {
      total.err = std::move(r.err);
      break;
    }
    // Each batch is written whole by async_write before the next. 20 pieces go as 16 then 4, and
    // an error stops the loop with every byte written so far counted in n.
    pieces = pieces.subspan(cnt);
  }
  co_return total;
}

template <class Buffers>
Task<IOResult> TCPConn::readOnStrand(Buffers bufs) {
  // self keeps the connection alive across the suspension, and runTimed takes it as the deadline's
  // owner.
  auto self = shared_from_this();
  if (closing_.closed()) co_return IOResult{0, errClosed()};
  auto o = co_await runTimed(deadlines_.read, self,
                             [&](auto token) { return socket_.async_read_some(bufs, std::move(token)); });
  // closed() is read after the wait, so a close that came while the read ran is reported as
  // errClosed().
  co_return IOResult{o.n, o.error(closing_.closed())};
}

template <class Buffers>
Task<IOResult> TCPConn::writeOnStrand(Buffers bufs) {
  auto self = shared_from_this();
  if (closing_.closed()) co_return IOResult{0, errClosed()};
  auto o = co_await runTimed(deadlines_.write, self,
                             [&](auto token) { return asio::async_write(socket_, bufs, std::move(token)); });
  co_return IOResult{o.n, o.error(closing_.closed())};
}

Error TCPConn::close() {
  // The socket is closed on the serial, where its operations run; the socket's own close error is
  // dropped.
  return closing_.close(serial_.executor(), shared_from_this(), [this] {
    boost::system::error_code ec;
    socket_.close(ec);
  });
}

Error TCPConn::abort() {
  return closing_.close(serial_.executor(), shared_from_this(), [this] {
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  });
}

Error TCPConn::closeWrite() {
  // dispatch runs the shutdown at once when already on the serial, otherwise later. The call
  // returns success whatever shutdown reports.
  asio::dispatch(serial_.executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.shutdown(Socket::shutdown_send, ec);
  });
  return {};
}

Error TCPConn::setDeadline(base::TimePoint t) { return deadlines_.setBoth(shared_from_this(), t); }
Error TCPConn::setReadDeadline(base::TimePoint t) { return deadlines_.setRead(shared_from_this(), t); }
Error TCPConn::setWriteDeadline(base::TimePoint t) { return deadlines_.setWrite(shared_from_this(), t); }

// Uses a fresh default Dialer with only the timeout set, so no control hook applies.
Task<base::Result<std::shared_ptr<TCPConn>>> dialTCP(const asio::ip::tcp::endpoint& ep, base::Duration timeout) {
  Dialer dialer;
  dialer.timeout = timeout;
  co_return co_await dialer.dial(ep);
}

}  // namespace net
