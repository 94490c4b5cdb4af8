/*
 * Wraps an accepted TCP socket in a server-side TLS stream and exposes it as a net::Conn. Every
 * public operation either runs inline when already on the connection's strand or is moved onto it
 * with runOn, so the handshake, reads and writes take their turns on the stream one at a time. The
 * handshake borrows the read deadline; reads and writes go through net::runTimed with their own
 * deadlines. Close and abort hand their socket shutdown to closing_ together with the strand, and
 * each coroutine holds shared_from_this() while it waits.
 */
#include "frontends/http/tls_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/local_frames.h"
#include "base/run_on.h"
#include "net/errors.h"
#include "net/timed_op.h"

namespace http {

namespace asio = boost::asio;
using asio::use_awaitable;
using base::Error;
using base::Task;
using net::IOResult;

namespace {

// A socket whose peer is already gone yields an empty Endpoint instead of an error, so this step
// cannot make construction throw.
net::Endpoint endpointOr(const TLSConn::Socket& s, bool local) {
  boost::system::error_code ec;
  auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  return ec ? net::Endpoint{} : net::toEndpoint(ep);
}

// A peer that goes without close_notify ends the stream like any other end.
Error fromCode(const boost::system::error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated) return base::eof();
  return Error::FromCode(ec);
}

}  // namespace

std::shared_ptr<TLSConn> TLSConn::make(Socket s, asio::ssl::context& ctx) {
  return std::make_shared<TLSConn>(std::move(s), ctx);
}

// strand_ is built from the socket's executor before stream_ takes the socket, which works only
// because strand_ is declared before stream_.
TLSConn::TLSConn(Socket s, asio::ssl::context& ctx)
    : strand_(asio::make_strand(s.get_executor())),
      stream_(std::move(s), ctx),
      local_(endpointOr(stream_.next_layer(), true)),
      remote_(endpointOr(stream_.next_layer(), false)),
      deadlines_(strand_) {
  // Turns off Nagle's algorithm; the error code is discarded, so a failure leaves the connection
  // as it was.
  boost::system::error_code ec;
  stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
}

Task<Error> TLSConn::handshake() {
  // Already on the strand, the inner coroutine is awaited directly; otherwise runOn moves it there
  // first.
  if (strand_.running_in_this_thread()) co_return co_await handshakeOnStrand();
  co_return co_await base::runOn(strand_, handshakeOnStrand());
}

Task<Error> TLSConn::handshakeOnStrand() {
  auto self = shared_from_this();
  auto& deadline = deadlines_.read;
  // A refused begin is reported as a timeout without starting the handshake; end() pairs with
  // begin on every path.
  if (!deadline.begin(self)) {
    deadline.end();
    co_return base::timeout();
  }
  // Binding the deadline's cancellation slot lets a firing deadline abort the handshake; as_tuple
  // returns the error as a value instead of throwing.
  auto [ec] = co_await stream_.async_handshake(
      asio::ssl::stream_base::server, asio::bind_cancellation_slot(deadline.slot(), asio::as_tuple(use_awaitable)));
  // Only an abort after the deadline fired counts as a timeout, so any other failure keeps its own
  // code.
  const bool late = deadline.fired() && ec == asio::error::operation_aborted;
  deadline.end();
  if (late) co_return base::timeout();
  co_return ec ? fromCode(ec) : Error{};
}

Task<IOResult> TLSConn::read(std::span<std::uint8_t> buf) {
  if (strand_.running_in_this_thread()) co_return co_await readOnStrand(buf);
  co_return co_await base::runOn(strand_, readOnStrand(buf));
}

Task<IOResult> TLSConn::write(std::span<const std::uint8_t> buf) {
  if (strand_.running_in_this_thread()) co_return co_await writeOnStrand(buf);
  co_return co_await base::runOn(strand_, writeOnStrand(buf));
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<IOResult> TLSConn::readOnStrand(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  // Once closed, fails at once with errClosed without touching the stream.
  if (closing_.closed()) co_return IOResult{0, net::errClosed()};
  auto o = co_await net::runTimed(deadlines_.read, self, [&](auto token) {
    return stream_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(token));
  });
  // The closed flag is read after the read ends, so a close that landed while it waited shapes the
  // error; truncation becomes EOF through fromCode.
  co_return IOResult{o.n, o.error(closing_.closed(), fromCode)};
}

Task<IOResult> TLSConn::writeOnStrand(std::span<const std::uint8_t> buf) {
  auto self = shared_from_this();
  if (closing_.closed()) co_return IOResult{0, net::errClosed()};
  auto o = co_await net::runTimed(deadlines_.write, self, [&](auto token) {
    // Unlike async_read_some, async_write continues until the whole buffer is sent or an error
    // stops it.
    return asio::async_write(stream_, asio::buffer(buf.data(), buf.size()), std::move(token));
  });
  co_return IOResult{o.n, o.error(closing_.closed(), fromCode)};
}
VELMORIC_LOCAL_FRAMES_END

Error TLSConn::close() {
  // Only the TCP socket is closed; no TLS close_notify is sent.
  return closing_.close(strand_, shared_from_this(), [this] {
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
  });
}

Error TLSConn::abort() {
  return closing_.close(strand_, shared_from_this(), [this] {
    boost::system::error_code ec;
    // Linger on with a zero timeout is what turns the close into a reset.
    stream_.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
    stream_.next_layer().close(ec);
  });
}

// Because the handshake runs under the read deadline, setting it or both deadlines before
// handshake() bounds the handshake.
Error TLSConn::setDeadline(base::TimePoint t) { return deadlines_.setBoth(shared_from_this(), t); }
Error TLSConn::setReadDeadline(base::TimePoint t) { return deadlines_.setRead(shared_from_this(), t); }
Error TLSConn::setWriteDeadline(base::TimePoint t) { return deadlines_.setWrite(shared_from_this(), t); }

}  // namespace http
