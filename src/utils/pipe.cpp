/*
 * Copy loops that move bytes between streams through 65535-byte heap buffers. Pipe copies in one
 * direction. Pipe2Way and PipePairWithTimeout start two directions as detached tasks on the
 * current executor through firstOf and return the error of whichever finishes first. The other
 * direction keeps running until the caller closes the ends. PipePairWithTimeout uses its own loops
 * so it can push the local connection's deadline forward in both directions.
 */
#include "utils/pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <span>

namespace utils {

namespace asio = boost::asio;
using base::Error;
using base::Task;

namespace {

// Left uninitialised: an idle connection then keeps only the pages its few
// bytes touched, not two whole buffers per relay.
std::unique_ptr<std::uint8_t[]> copyBuffer() { return std::make_unique_for_overwrite<std::uint8_t[]>(copyBufferSize); }

using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Error)>;

// The channel's capacity of 2 gives each of the two senders a slot, so try_send has room even for
// the loser's result after the receiver has gone.
Task<void> postResult(Task<Error> direction, std::shared_ptr<ResultChannel> results) {
  Error e = co_await std::move(direction);
  results->try_send(boost::system::error_code{}, std::move(e));
}

// Runs two directions as separate tasks and returns the first result; the
// loser's later result lands in the channel's spare slot and is dropped.
// (Named coroutines, not capturing lambdas: g++ 12 mis-destroys lambda
// captures of coroutines handed to co_spawn.)
Task<Error> firstOf(Task<Error> a, Task<Error> b) {
  auto ex = co_await asio::this_coro::executor;
  // The channel is shared so it outlives firstOf while the losing task still posts into it.
  auto results = std::make_shared<ResultChannel>(ex, 2);
  asio::co_spawn(ex, postResult(std::move(a), results), asio::detached);
  asio::co_spawn(ex, postResult(std::move(b), results), asio::detached);
  auto [ec, err] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
  // A receive failure, such as a cancelled wait, comes back as an error built from the code.
  if (ec) co_return Error::FromCode(ec);
  co_return err;
}

Task<Error> pipeDirection(std::shared_ptr<net::Stream> from, std::shared_ptr<net::Stream> to, ByteCountFunc cb) {
  // Holding the shared_ptrs keeps both streams alive in the detached task after firstOf has
  // returned.
  co_return co_await Pipe(*from, *to, cb);
}

Task<Error> localToTunnel(std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Stream> stream,
                          base::Duration timeout) {
  // A zero timeout turns every deadline update off.
  const bool timed = timeout != base::Duration::zero();
  auto storage = copyBuffer();
  const std::span<std::uint8_t> buf(storage.get(), copyBufferSize);
  for (;;) {
    // Both loops push the same connection deadline, so this read ends with a timeout only when
    // neither direction has moved bytes for a full timeout.
    if (timed) conn->setDeadline(base::Clock::now() + timeout);
    auto r = co_await conn->read(buf);
    // Bytes read together with an error are forwarded first, so data before end of stream is not
    // lost.
    if (r.n > 0) {
      auto w = co_await stream->write(std::span<const std::uint8_t>(buf.data(), r.n));
      if (w.err) co_return w.err;
    }
    if (r.err) co_return r.err;
  }
}

Task<Error> tunnelToLocal(std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Stream> stream,
                          base::Duration timeout) {
  const bool timed = timeout != base::Duration::zero();
  auto storage = copyBuffer();
  const std::span<std::uint8_t> buf(storage.get(), copyBufferSize);
  for (;;) {
    auto r = co_await stream->read(buf);
    if (r.n > 0) {
      auto w = co_await conn->write(std::span<const std::uint8_t>(buf.data(), r.n));
      if (w.err) co_return w.err;
      // Pushing the deadline after each local write keeps the other loop's pending local read
      // alive while traffic flows only from the tunnel.
      if (timed) conn->setDeadline(base::Clock::now() + timeout);
    }
    if (r.err) co_return r.err;
  }
}

}  // namespace

Task<Error> Pipe(net::Reader& src, net::Writer& dst, const ByteCountFunc& callback) {
  auto storage = copyBuffer();
  const std::span<std::uint8_t> buf(storage.get(), copyBufferSize);
  for (;;) {
    auto r = co_await src.read(buf);
    if (r.n > 0) {
      // The count is reported before the write, so a chunk whose write fails is still counted.
      if (callback) callback(static_cast<std::int64_t>(r.n));
      auto w = co_await dst.write(std::span<const std::uint8_t>(buf.data(), r.n));
      if (w.err) co_return w.err;
    }
    if (r.err) co_return r.err;
  }
}

Task<Error> Pipe2Way(std::shared_ptr<net::Stream> rw1, std::shared_ptr<net::Stream> rw2, ByteCountFunc callback) {
  ByteCountFunc negated;
  // An empty callback stays empty; otherwise the second direction reports, for example, 100 bytes
  // as -100.
  if (callback) negated = [callback](std::int64_t n) { callback(-n); };
  co_return co_await firstOf(pipeDirection(rw1, rw2, std::move(callback)), pipeDirection(rw2, rw1, std::move(negated)));
}

Task<Error> PipePairWithTimeout(std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Stream> stream,
                                base::Duration timeout) {
  co_return co_await firstOf(localToTunnel(conn, stream, timeout), tunnelToLocal(conn, stream, timeout));
}

}  // namespace utils
