#include "utils/pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace utils {

namespace asio = boost::asio;
using base::Error;
using base::Task;

namespace {

using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Error)>;

// Runs two directions as separate tasks and returns the first result; the
// loser's later result lands in the channel's spare slot and is dropped.
template <class A, class B>
Task<Error> firstOf(A a, B b) {
  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<ResultChannel>(ex, 2);
  auto post = [results](Error e) { results->try_send(boost::system::error_code{}, std::move(e)); };
  asio::co_spawn(ex, [a = std::move(a), post]() mutable -> Task<void> { post(co_await a()); }, asio::detached);
  asio::co_spawn(ex, [b = std::move(b), post]() mutable -> Task<void> { post(co_await b()); }, asio::detached);
  auto [ec, err] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::FromCode(ec);
  co_return err;
}

}  // namespace

Task<Error> Pipe(net::Reader& src, net::Writer& dst, const ByteCountFunc& callback) {
  std::vector<std::uint8_t> buf(copyBufferSize);
  for (;;) {
    auto r = co_await src.read(buf);
    if (r.n > 0) {
      if (callback) callback(static_cast<std::int64_t>(r.n));
      auto w = co_await dst.write(std::span<const std::uint8_t>(buf.data(), r.n));
      if (w.err) co_return w.err;
    }
    if (r.err) co_return r.err;
  }
}

Task<Error> Pipe2Way(std::shared_ptr<net::Stream> rw1, std::shared_ptr<net::Stream> rw2, ByteCountFunc callback) {
  ByteCountFunc negated;
  if (callback) negated = [callback](std::int64_t n) { callback(-n); };
  co_return co_await firstOf(
      [rw1, rw2, cb = std::move(callback)]() -> Task<Error> { co_return co_await Pipe(*rw1, *rw2, cb); },
      [rw1, rw2, cb = std::move(negated)]() -> Task<Error> { co_return co_await Pipe(*rw2, *rw1, cb); });
}

Task<Error> PipePairWithTimeout(std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Stream> stream,
                                base::Duration timeout) {
  const bool timed = timeout != base::Duration::zero();
  auto localToTunnel = [conn, stream, timeout, timed]() -> Task<Error> {
    std::vector<std::uint8_t> buf(copyBufferSize);
    for (;;) {
      if (timed) conn->setDeadline(base::Clock::now() + timeout);
      auto r = co_await conn->read(buf);
      if (r.n > 0) {
        auto w = co_await stream->write(std::span<const std::uint8_t>(buf.data(), r.n));
        if (w.err) co_return w.err;
      }
      if (r.err) co_return r.err;
    }
  };
  auto tunnelToLocal = [conn, stream, timeout, timed]() -> Task<Error> {
    std::vector<std::uint8_t> buf(copyBufferSize);
    for (;;) {
      auto r = co_await stream->read(buf);
      if (r.n > 0) {
        auto w = co_await conn->write(std::span<const std::uint8_t>(buf.data(), r.n));
        if (w.err) co_return w.err;
        if (timed) conn->setDeadline(base::Clock::now() + timeout);
      }
      if (r.err) co_return r.err;
    }
  };
  co_return co_await firstOf(std::move(localToTunnel), std::move(tunnelToLocal));
}

}  // namespace utils
