#include "core/data_plane.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <span>

#include "base/local_frames.h"
#include "core/streams.h"

namespace core {

namespace asio = boost::asio;
using base::Error;
using base::Task;

namespace {

// One direction's buffer. An idle connection waits in a read, and the buffer
// that read was given stays allocated for as long as it waits: a full-size
// buffer there costs a touched page per direction, and thousands of idle
// connections add that up. So a read gets the small inline buffer until one
// brings as much as that holds (data flows), and from then on the full-size
// one until several reads in a row bring less (the source trickles or has gone
// quiet). A single short read in a flow keeps the full size: dropping back at
// once would turn it into an extra small write. While data flows into or out
// of a QUIC stream, the loop uses the stream's own buffer instead and the
// full-size one is never made.
class CopyBuffer {
 public:
  bool flowing() const { return flowing_; }
  std::span<std::uint8_t> next() {
    if (!flowing_) return small_;
    // Left uninitialised: only the pages that data reaches become resident.
    if (!large_) large_ = std::make_unique_for_overwrite<std::uint8_t[]>(copyBufferSize);
    return {large_.get(), copyBufferSize};
  }
  // After a read of n bytes into a buffer of `offered` bytes, once those
  // bytes have been written on: a span from next() may not outlive this call.
  // A read that filled a buffer smaller than the small one (the rest of a
  // stream's block) counts as a full one.
  void used(std::size_t n, std::size_t offered) {
    if (n > 0 && n >= std::min(offered, small_.size())) {
      shortReads_ = 0;
      flowing_ = true;
    } else if (++shortReads_ >= shortReadsBeforeIdleCopyBuffer) {
      flowing_ = false;
      large_.reset();
    }
  }

 private:
  std::array<std::uint8_t, idleCopyBufferSize> small_;
  std::unique_ptr<std::uint8_t[]> large_;
  int shortReads_ = 0;
  bool flowing_ = false;
};

// The QUIC stream behind the tunnel's side of a pair, if it is one: bytes
// from the local socket are read straight into its send buffer, and
// received bytes written to the socket from where they arrived.
quic::Stream* quicStreamOf(net::Stream& s) {
  if (auto* q = dynamic_cast<quic::Stream*>(&s)) return q;
  if (auto* c = dynamic_cast<QUICConn*>(&s)) return c->Orig.get();
  return nullptr;
}

// One read from src while data flows, into the stream's send buffer, and
// committed there. False when the stream hands out no room (it is not on
// this context, or it refuses more): the caller then reads into a buffer of
// its own and its write reports the stream's error, if any.
// With an idle time-out, idleDeadline's read deadline is pushed to now+idle
// once the room is granted, right before the read: the wait for room is the
// tunnel holding the bytes back, not the local side being silent.
struct InPlaceRead {
  bool done = false;
  net::IOResult read;
  std::size_t offered = 0;
  Error commitErr;
};

Task<InPlaceRead> readIntoStream(net::Reader& src, quic::Stream& dst, net::Conn* idleDeadline = nullptr,
                                 base::Duration idle = {}) {
  std::array<std::span<std::uint8_t>, inPlacePieces> rooms;
  auto got = co_await dst.writableSpace(rooms);
  if (!got || *got == 0) co_return InPlaceRead{};
  if (idleDeadline) idleDeadline->setReadDeadline(base::Clock::now() + idle);
  // (Built step by step: g++ 12 mishandles a co_await inside braces.)
  const std::span<const std::span<std::uint8_t>> pieces(rooms.data(), *got);
  auto read = co_await src.readVectored(pieces);
  InPlaceRead r;
  r.done = true;
  for (auto room : pieces) r.offered += room.size();
  r.commitErr = dst.commitWrite(read.n);
  r.read = std::move(read);
  co_return r;
}

// Received bytes of the stream written to dst where they lie, while data
// flows. A trickle is read the ordinary way into the small buffer instead:
// a waiting reader's buffer takes the bytes as they arrive, while lending
// needs them in the stream's blocks, and many connections that each get a
// little at once would each take a block then. False when the stream lends
// out none (not on this context, or nothing more comes): the caller's own
// read then reports the stream's end or error.
// With a write limit, dst's write deadline is set to now+limit once the bytes
// are there, right before the write: the wait for them is no stall of dst.
struct InPlaceWrite {
  bool done = false;
  net::IOResult write;
};

Task<InPlaceWrite> writeFromStream(quic::Stream& src, net::Writer& dst, const ByteCountFunc* callback,
                                   net::Conn* writeDeadline = nullptr, base::Duration limit = {}) {
  std::array<std::span<const std::uint8_t>, inPlacePieces> pieces;
  auto got = co_await src.readableData(pieces);
  if (!got || *got == 0) co_return InPlaceWrite{};
  std::size_t total = 0;
  for (std::size_t i = 0; i < *got; ++i) total += pieces[i].size();
  if (callback && *callback) (*callback)(static_cast<std::int64_t>(total));
  if (writeDeadline) writeDeadline->setWriteDeadline(base::Clock::now() + limit);
  auto w = co_await dst.writeVectored(std::span<const std::span<const std::uint8_t>>(pieces.data(), *got));
  src.consumeRead(w.n);
  InPlaceWrite r;
  r.done = true;
  r.write = std::move(w);
  co_return r;
}

// How one direction ended: with a normal end of its source that was passed
// on as a half-close (the other direction carries on), or with an error that
// ends the pair.
struct DirectionEnd {
  Error err;
  bool passedOn = false;
};

using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, DirectionEnd)>;

// Runs two directions as tasks of the caller's; returns end of stream once
// both have passed their end on, or the first error, after ending the pair
// (endPair) so that the direction still running stops, and after that one
// has ended too. The caller's own cancellation ends the pair likewise and is
// returned, not thrown: a throw would leave both directions running on,
// owned by no one, and the pair open. The channel is the whole of the
// bookkeeping, once per pair.
// (Named coroutines, not capturing lambdas: g++ 12 mis-destroys lambda
// captures of coroutines handed to co_spawn.)
Task<Error> untilBothEnd(Task<DirectionEnd> a, Task<DirectionEnd> b, net::Stream& local, net::Stream& remote) {
  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<ResultChannel>(ex, 2);
  // Sent so that it waits for a receive rather than fails: once a waiting
  // receive has been cancelled, the channel refuses try_send until the next
  // receive begins, and a direction's end that went missing there would
  // leave this task waiting for ever.
  auto report = [results](std::exception_ptr e, DirectionEnd end) {
    if (e) end = DirectionEnd{Error::New("copy failed"), false};
    results->async_send(boost::system::error_code{}, std::move(end), asio::detached);
  };
  asio::co_spawn(ex, std::move(a), report);
  asio::co_spawn(ex, std::move(b), report);
  // A cancellation ends the wait it meets; one that comes while this task
  // is about to resume (a direction's end already on its way to it) is
  // found in the state before the next wait.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  Error err = base::eof();
  int ended = 0;
  while (ended < 2) {
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      err = Error::FromCode(asio::error::operation_aborted);
      break;
    }
    auto [ec, end] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      err = Error::FromCode(asio::error::operation_aborted);
      break;
    }
    ++ended;
    if (!end.passedOn) {
      err = std::move(end.err);
      break;
    }
  }
  if (ended < 2) {
    endPair(local, remote, err);
    // The directions hold references to both sides: wait for them even when
    // this task is being cancelled.
    while (ended < 2) {
      co_await results->async_receive(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
      ++ended;
    }
  }
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return err;
}

// A normal end of the source becomes a half-close of the destination. Where
// the destination cannot half-close, the end ends the pair.
DirectionEnd passOn(Error err, net::Stream& to) {
  if (err != base::eof() || to.closeWrite().failed()) return DirectionEnd{std::move(err), false};
  return DirectionEnd{std::move(err), true};
}

Task<DirectionEnd> pipeDirection(std::shared_ptr<net::Stream> from, std::shared_ptr<net::Stream> to, ByteCountFunc cb) {
  Error err = co_await Pipe(*from, *to, cb);
  co_return passOn(std::move(err), *to);
}

// Whether the local side has finished sending: from then on only the tunnel's
// read deadline can tell that the pair has gone idle.
using LocalDone = std::shared_ptr<std::atomic<bool>>;

Task<DirectionEnd> localToTunnel(std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Conn> stream,
                                 base::Duration timeout, LocalDone localDone) {
  const bool timed = timeout != base::Duration::zero();
  CopyBuffer storage;
  quic::Stream* inPlace = quicStreamOf(*stream);
  for (;;) {
    net::IOResult r;
    if (inPlace && storage.flowing()) {
      auto in = co_await readIntoStream(*conn, *inPlace, timed ? conn.get() : nullptr, timeout);
      if (!in.done) {
        inPlace = nullptr;
        continue;
      }
      if (in.commitErr.failed()) co_return DirectionEnd{in.commitErr, false};
      storage.used(in.read.n, in.offered);
      r = std::move(in.read);
    } else {
      if (timed) conn->setReadDeadline(base::Clock::now() + timeout);
      const auto buf = storage.next();
      r = co_await conn->read(buf);
      if (r.n > 0) {
        auto w = co_await stream->write(std::span<const std::uint8_t>(buf.data(), r.n));
        if (w.err.failed()) co_return DirectionEnd{w.err, false};
      }
      storage.used(r.n, buf.size());  // after the write: it may free what buf points into
    }
    if (r.err.failed()) {
      auto end = passOn(r.err, *stream);
      if (end.passedOn) {
        localDone->store(true);
        if (timed) stream->setReadDeadline(base::Clock::now() + timeout);
      }
      co_return end;
    }
  }
}

Task<DirectionEnd> tunnelToLocal(std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Conn> stream,
                                 base::Duration timeout, LocalDone localDone) {
  const bool timed = timeout != base::Duration::zero();
  CopyBuffer storage;
  quic::Stream* inPlace = quicStreamOf(*stream);
  for (;;) {
    if (timed && localDone->load()) stream->setReadDeadline(base::Clock::now() + timeout);
    if (inPlace && storage.flowing()) {
      auto out = co_await writeFromStream(*inPlace, *conn, nullptr, timed ? conn.get() : nullptr, timeout);
      if (!out.done) {
        inPlace = nullptr;
        continue;
      }
      if (out.write.err.failed()) co_return DirectionEnd{out.write.err, false};
      if (timed) conn->setReadDeadline(base::Clock::now() + timeout);
      storage.used(out.write.n, SIZE_MAX);
      continue;
    }
    const auto buf = storage.next();
    auto r = co_await stream->read(buf);
    if (r.n > 0) {
      if (timed) conn->setWriteDeadline(base::Clock::now() + timeout);
      auto w = co_await conn->write(std::span<const std::uint8_t>(buf.data(), r.n));
      if (w.err.failed()) co_return DirectionEnd{w.err, false};
      if (timed) conn->setReadDeadline(base::Clock::now() + timeout);
    }
    storage.used(r.n, buf.size());
    if (r.err.failed()) co_return passOn(r.err, *conn);
  }
}

}  // namespace

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Error> Pipe(net::Reader& src, net::Writer& dst, const ByteCountFunc& callback) {
  CopyBuffer storage;
  auto* fromStream = dynamic_cast<net::Stream*>(&src);
  auto* toStream = dynamic_cast<net::Stream*>(&dst);
  quic::Stream* inPlaceFrom = fromStream ? quicStreamOf(*fromStream) : nullptr;
  quic::Stream* inPlaceTo = toStream ? quicStreamOf(*toStream) : nullptr;
  for (;;) {
    if (inPlaceFrom && storage.flowing()) {
      auto w = co_await writeFromStream(*inPlaceFrom, dst, &callback);
      if (!w.done) {
        inPlaceFrom = nullptr;
        continue;
      }
      if (w.write.err.failed()) co_return w.write.err;
      storage.used(w.write.n, SIZE_MAX);
      continue;
    }
    if (inPlaceTo && storage.flowing()) {
      auto r = co_await readIntoStream(src, *inPlaceTo);
      if (!r.done) {
        inPlaceTo = nullptr;
        continue;
      }
      if (r.read.n > 0 && callback) callback(static_cast<std::int64_t>(r.read.n));
      if (r.commitErr.failed()) co_return r.commitErr;
      storage.used(r.read.n, r.offered);
      if (r.read.err.failed()) co_return r.read.err;
      continue;
    }
    const auto buf = storage.next();
    auto r = co_await src.read(buf);
    if (r.n > 0) {
      if (callback) callback(static_cast<std::int64_t>(r.n));
      auto w = co_await dst.write(std::span<const std::uint8_t>(buf.data(), r.n));
      if (w.err.failed()) co_return w.err;
    }
    storage.used(r.n, buf.size());
    if (r.err.failed()) co_return r.err;
  }
}

Task<Error> Pipe2Way(std::shared_ptr<net::Stream> rw1, std::shared_ptr<net::Stream> rw2, ByteCountFunc callback) {
  ByteCountFunc negated;
  if (callback) negated = [callback](std::int64_t n) { callback(-n); };
  co_return co_await untilBothEnd(pipeDirection(rw1, rw2, std::move(callback)),
                                  pipeDirection(rw2, rw1, std::move(negated)), *rw1, *rw2);
}

Task<Error> PipePairWithTimeout(std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Conn> stream,
                                base::Duration timeout) {
  auto localDone = std::make_shared<std::atomic<bool>>(false);
  co_return co_await untilBothEnd(localToTunnel(conn, stream, timeout, localDone),
                                  tunnelToLocal(conn, stream, timeout, localDone), *conn, *stream);
}
VELMORIC_LOCAL_FRAMES_END

void endPair(net::Stream& local, net::Stream& remote, const Error& copyErr) {
  if (copyErr == base::eof()) {
    remote.close();
    local.close();
    return;
  }
  local.abort();
  remote.abort();
}

}  // namespace core
