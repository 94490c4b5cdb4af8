// A stream written and read in place on its own pinned context: what a writer
// commits and a reader consumes crosses intact in whatever pieces, and the
// memory handed out (room to fill, received bytes to pass on) stays the
// caller's until it gives it back, whatever the stream meets meanwhile.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstring>

#include "base/context_pool.h"
#include "fixture.h"

namespace quic::test {
namespace {

using base::Task;

std::uint8_t patternAt(std::size_t i, std::uint8_t seed) {
  return static_cast<std::uint8_t>(i * 131 + (i >> 9) + seed);
}

// A connected pair on a one-thread context pool, so that the streams are on
// a pinned context; the test body runs there too.
class InPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run([](asio::any_io_executor ex) -> Task<Result<Pair>> { co_return co_await connectPair(ex); }(ex));
    ASSERT_TRUE(r) << r.error().text();
    p = std::make_shared<Pair>(*r);
  }
  void TearDown() override {
    if (p) p->close();
  }
  template <class T>
  T run(Task<T> t) {
    return testing_support::awaitTask(ex, std::move(t), std::chrono::seconds(120));
  }

  base::ContextPool pool{1};
  asio::any_io_executor ex = pool.next();
  std::shared_ptr<Pair> p;
};

// Writes total bytes in place, in rooms of one to three pieces filled to
// varying lengths (some given back empty), then FIN.
Task<Error> writeInPlace(std::shared_ptr<Stream> s, std::size_t total, std::uint8_t seed) {
  std::size_t sent = 0;
  for (int i = 0; sent < total; ++i) {
    std::array<std::span<std::uint8_t>, 3> rooms;
    auto got = co_await s->writableSpace(std::span(rooms.data(), 1 + i % 3));
    if (!got) co_return got.error();
    std::size_t room = 0;
    for (std::size_t k = 0; k < *got; ++k) room += rooms[k].size();
    std::size_t n = i % 7 == 3 ? 0 : std::min({room, total - sent, std::size_t(1) + (i * 7919) % 50000});
    std::size_t filled = 0;
    for (std::size_t k = 0; k < *got && filled < n; ++k) {
      for (std::size_t j = 0; j < rooms[k].size() && filled < n; ++j, ++filled) {
        rooms[k][j] = patternAt(sent + filled, seed);
      }
    }
    if (auto e = s->commitWrite(n); e.failed()) co_return e;
    sent += n;
  }
  s->close();
  co_return Error{};
}

// Reads in place to the end, consuming varying parts of what is lent (at
// times none of it); checks every byte against the pattern.
Task<Error> readInPlace(std::shared_ptr<Stream> s, std::size_t total, std::uint8_t seed) {
  std::size_t got = 0;
  for (int i = 0;; ++i) {
    std::array<std::span<const std::uint8_t>, 3> pieces;
    auto n = co_await s->readableData(pieces);
    if (!n) {
      if (n.error() != base::eof()) co_return n.error();
      break;
    }
    std::size_t lent = 0;
    for (std::size_t k = 0; k < *n; ++k) lent += pieces[k].size();
    const std::size_t take = i % 5 == 1 ? 0 : i % 5 == 2 ? lent / 3 : lent;
    std::size_t checked = 0;
    for (std::size_t k = 0; k < *n && checked < take; ++k) {
      for (std::size_t j = 0; j < pieces[k].size() && checked < take; ++j, ++checked) {
        if (pieces[k][j] != patternAt(got + checked, seed)) {
          co_return Error::Format("byte {} differs", got + checked);
        }
      }
    }
    s->consumeRead(take);
    got += take;
  }
  if (got != total) co_return Error::Format("{} of {} bytes arrived", got, total);
  co_return Error{};
}

TEST_F(InPlace, BytesCrossIntactBothWaysInAnyPieces) {
  auto err = run([](std::shared_ptr<Pair> p) -> Task<Error> {
    auto streams = co_await openAccepted(*p);
    if (!streams) co_return streams.error();
    auto [cs, ss] = *streams;
    using namespace asio::experimental::awaitable_operators;
    constexpr std::size_t up = 3 << 20, down = (2 << 20) + 12345;
    // (Named first: g++ 12 mishandles temporaries inside co_await expressions.)
    auto w1 = writeInPlace(cs, up, 1);
    auto r1 = readInPlace(ss, up, 1);
    auto w2 = writeInPlace(ss, down, 2);
    auto r2 = readInPlace(cs, down, 2);
    auto [e1, e2, e3, e4] = co_await (std::move(w1) && std::move(r1) && std::move(w2) && std::move(r2));
    for (const auto& e : {e1, e2, e3, e4}) {
      if (e.failed()) co_return e;
    }
    co_return Error{};
  }(p));
  EXPECT_FALSE(err.failed()) << err.text();
}

// Bytes lent out are the reader's until it consumes them, also when the read
// side is abandoned meanwhile: the blocks under them must not go to another
// stream, whose data would then replace them on their way to a socket.
TEST_F(InPlace, LentBytesOutliveACancelledReadAndTheNextStreamsData) {
  auto err = run([](std::shared_ptr<Pair> p) -> Task<Error> {
    auto a = co_await openAccepted(*p, 1);
    if (!a) co_return a.error();
    auto b = co_await openAccepted(*p, 2);
    if (!b) co_return b.error();
    std::vector<std::uint8_t> first(40000), second(70000);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = patternAt(i, 3);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = patternAt(i, 4);
    if (auto w = co_await a->first->write(first); w.err.failed()) co_return w.err;

    std::array<std::span<const std::uint8_t>, 8> pieces;
    auto n = co_await a->second->readableData(pieces);
    if (!n) co_return n.error();
    std::vector<std::uint8_t> lent;
    for (std::size_t k = 0; k < *n; ++k) lent.insert(lent.end(), pieces[k].begin(), pieces[k].end());

    a->second->cancelRead(7);
    // The other stream's bytes land in blocks from the same pool (read in
    // place, they all pass through its receive buffer).
    if (auto w = co_await b->first->write(second); w.err.failed()) co_return w.err;
    b->first->close();
    if (auto e = co_await readInPlace(b->second, second.size(), 4); e.failed()) co_return e;

    std::vector<std::uint8_t> now;
    for (std::size_t k = 0; k < *n; ++k) now.insert(now.end(), pieces[k].begin(), pieces[k].end());
    if (now != lent) co_return Error::New("lent bytes changed under the reader");
    if (!std::equal(lent.begin(), lent.end(), first.begin())) co_return Error::New("lent bytes are not the sent ones");
    a->second->consumeRead(lent.size());
    auto after = co_await a->second->readableData(pieces);
    if (after) co_return Error::New("read in place after the cancel succeeded");
    co_return Error{};
  }(p));
  EXPECT_FALSE(err.failed()) << err.text();
}

// A room handed out stays valid memory when the stream is finished or reset
// under it (a socket read may still land there); the commit then says the
// stream takes no more, and the peer sees only what came before.
TEST_F(InPlace, RoomOutlivesACloseOrResetAndItsBytesAreRefused) {
  const struct {
    const char* name;
    bool reset;
  } cases[] = {{"close", false}, {"reset", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = run([](std::shared_ptr<Pair> p, bool reset) -> Task<Error> {
      auto st = co_await openAccepted(*p);
      if (!st) co_return st.error();
      auto [cs, ss] = *st;
      const std::uint8_t before[] = {'a', 'b', 'c'};
      if (auto w = co_await cs->write(before); w.err.failed()) co_return w.err;
      std::array<std::span<std::uint8_t>, 3> rooms;
      auto handed = co_await cs->writableSpace(rooms);
      if (!handed) co_return handed.error();
      if (reset) {
        cs->cancelWrite(5);
      } else {
        cs->close();
      }
      std::size_t filled = 0;
      for (std::size_t k = 0; k < *handed; ++k) {
        std::memset(rooms[k].data(), 'x', rooms[k].size());  // ASan: still ours
        filled += rooms[k].size();
      }
      if (auto e = cs->commitWrite(filled); e.ok()) co_return Error::New("commit after the end succeeded");

      std::vector<std::uint8_t> got, buf(4096);
      for (;;) {
        auto r = co_await ss->read(buf);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.err.failed()) {
          if (reset != (r.err != base::eof())) co_return Error::Format("the peer's read ended with {}", r.err.text());
          break;
        }
      }
      if (std::find(got.begin(), got.end(), 'x') != got.end()) co_return Error::New("refused bytes arrived");
      if (!reset && got != std::vector<std::uint8_t>(std::begin(before), std::end(before))) {
        co_return Error::Format("{} bytes arrived before the FIN, not 3", got.size());
      }
      co_return Error{};
    }(p, c.reset));
    EXPECT_FALSE(err.failed()) << err.text();
  }
}

}  // namespace
}  // namespace quic::test
