// The blocks behind a stream's bytes: what goes out is what was written, in
// order, across block boundaries; blocks go back to the pool once
// acknowledged or read, and come out of it again instead of new ones.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "quic/stream_buffers.h"

namespace quic::detail {
namespace {

constexpr std::size_t kBlock = BlockPool::blockSize;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

// Takes what a packet would: up to `max` unsent bytes, through the iovecs.
std::vector<std::uint8_t> pack(SendBuffer& b, std::size_t max) {
  std::array<ngtcp2_vec, 4> v;
  std::size_t n = b.unsent(v.data(), v.size());
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n && out.size() < max; ++i) {
    std::size_t k = std::min(v[i].len, max - out.size());
    out.insert(out.end(), v[i].base, v[i].base + k);
  }
  b.consumed(out.size());
  return out;
}

TEST(SendBuffer, PacketsCarryTheWrittenBytesAcrossBlockBoundaries) {
  struct Case {
    std::vector<std::size_t> writes;
    std::size_t packet;
  } cases[] = {
      {{1}, 1200},          {{kBlock}, 1200},           {{kBlock - 1, 2, kBlock}, 1200}, {{3 * kBlock + 5}, 1200},
      {{100, 100, 100}, 7}, {{2 * kBlock}, 3 * kBlock},  // one take spans blocks
  };
  for (const auto& c : cases) {
    auto pool = std::make_shared<BlockPool>(8);
    SendBuffer b(pool);
    std::vector<std::uint8_t> written, sent;
    std::uint8_t seed = 0;
    for (auto n : c.writes) {
      auto w = pattern(n, seed++);
      b.append(w);
      written.insert(written.end(), w.begin(), w.end());
    }
    EXPECT_EQ(b.unsentBytes(), written.size());
    while (b.unsentBytes() > 0) {
      auto p = pack(b, c.packet);
      ASSERT_FALSE(p.empty());
      sent.insert(sent.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sent, written) << "writes of " << c.writes.size() << ", packets of " << c.packet;
    EXPECT_EQ(b.unackedBytes(), written.size());
  }
}

TEST(SendBuffer, AcknowledgedBlocksGoBackToThePoolAndAreReused) {
  auto pool = std::make_shared<BlockPool>(8);
  SendBuffer b(pool);
  auto data = pattern(3 * kBlock + 100, 1);
  b.append(data);
  while (b.unsentBytes() > 0) pack(b, 1200);

  // A partly acknowledged block is still needed for a resend.
  b.acked(0, kBlock - 1);
  EXPECT_EQ(pool->freeBlocks(), 0u);
  b.acked(kBlock - 1, kBlock + 1);
  EXPECT_EQ(pool->freeBlocks(), 2u);
  // What is left unacknowledged still reads back intact.
  std::array<ngtcp2_vec, 4> v;
  EXPECT_EQ(b.unsent(v.data(), v.size()), 0u);
  // The whole of it acknowledged: even the last, partly filled block goes,
  // so an idle stream holds none.
  b.acked(2 * kBlock, kBlock + 100);
  EXPECT_EQ(pool->freeBlocks(), 4u);
  EXPECT_EQ(b.unackedBytes(), 0u);

  // The next write takes a pooled block rather than a new one, and its bytes
  // come out right after the old offsets.
  b.append(pattern(10, 2));
  EXPECT_EQ(pool->freeBlocks(), 3u);
  EXPECT_EQ(pack(b, 1200), pattern(10, 2));
}

TEST(SendBuffer, ThePoolKeepsNoMoreThanItsBound) {
  auto pool = std::make_shared<BlockPool>(2);
  {
    SendBuffer b(pool);
    b.append(pattern(5 * kBlock, 3));
  }  // a dropped buffer gives its blocks back too
  EXPECT_EQ(pool->freeBlocks(), 2u);
}

TEST(SendBuffer, RoomFilledInPlaceIsSentAndSurvivesAClear) {
  auto pool = std::make_shared<BlockPool>(8);
  SendBuffer b(pool);
  b.append(pattern(kBlock - 3, 4));
  // Only the rest of the last block: the caller fills what it is given.
  auto room = b.space();
  ASSERT_EQ(room.size(), 3u);
  std::memcpy(room.data(), "abc", 3);
  b.commit(3);
  room = b.space();
  ASSERT_EQ(room.size(), kBlock);
  room[0] = 'd';
  b.commit(1);
  auto expect = pattern(kBlock - 3, 4);
  expect.insert(expect.end(), {'a', 'b', 'c', 'd'});
  EXPECT_EQ(pack(b, 2 * kBlock), expect);

  // A clear while the room is out (the stream ended under a socket read
  // into it) leaves the room valid until the caller gives it up.
  room = b.space();
  b.clear();
  std::memset(room.data(), 0x55, room.size());  // ASan: still ours
  b.commit(room.size());                        // after a clear: sends nothing
  EXPECT_EQ(b.unsentBytes(), 0u);
  EXPECT_EQ(b.unackedBytes(), 0u);
}

// A socket read may sit in the room for long, and the peer may acknowledge
// everything committed before it meanwhile: the room's block must stay with
// the buffer (another stream taking it from the pool would write over the
// bytes being read), and go back only once the room is given up.
TEST(SendBuffer, RoomOutlivesTheAcknowledgementOfEverythingBeforeIt) {
  const struct {
    const char* name;
    std::size_t before;  // bytes written, sent and acknowledged before the room
  } cases[] = {{"room in a partly filled block", 100}, {"room in a fresh block", kBlock}, {"nothing before", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<BlockPool>(8);
    SendBuffer b(pool);
    if (c.before > 0) b.append(pattern(c.before, 5));
    pack(b, c.before);
    auto room = b.space();
    b.acked(0, c.before);
    auto other = pool->take();  // what another stream would get now
    EXPECT_FALSE(other.get() <= room.data() && room.data() < other.get() + kBlock);
    pool->give(std::move(other));
    const auto freeWhileOut = pool->freeBlocks();

    auto data = pattern(room.size(), 6);
    std::memcpy(room.data(), data.data(), data.size());
    b.commit(data.size());
    EXPECT_EQ(pack(b, 2 * kBlock), data);
    b.acked(c.before, data.size());
    EXPECT_EQ(pool->freeBlocks(), freeWhileOut + 1);

    // A room given up with nothing unacknowledged leaves no block behind.
    b.space();
    b.commit(0);
    EXPECT_EQ(b.unackedBytes(), 0u);
    EXPECT_EQ(pool->freeBlocks(), freeWhileOut + 1);
  }
}

// Room in several pieces (the rest of the last block, then whole blocks):
// however much of it is committed, the packets carry exactly that, and the
// blocks no byte reached go back to the pool.
TEST(SendBuffer, RoomInSeveralPiecesCommitsInPieceOrder) {
  const struct {
    std::size_t before, maxBytes, commit;
  } cases[] = {
      {0, 3 * kBlock, 3 * kBlock}, {100, 3 * kBlock, 3 * kBlock}, {100, 3 * kBlock, kBlock - 100},
      {100, 3 * kBlock, kBlock},   {5, 2 * kBlock + 7, 0},        {kBlock, 40000, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " before, room of " << c.maxBytes << ", " << c.commit
                                    << " committed");
    auto pool = std::make_shared<BlockPool>(16);
    SendBuffer b(pool);
    auto expect = pattern(c.before, 1);
    b.append(expect);
    std::array<std::span<std::uint8_t>, 4> rooms;
    std::size_t n = b.space(rooms, c.maxBytes);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += rooms[i].size();
    EXPECT_EQ(total, c.maxBytes);
    auto data = pattern(c.commit, 2);
    for (std::size_t i = 0, off = 0; i < n && off < data.size(); ++i) {
      std::size_t k = std::min(rooms[i].size(), data.size() - off);
      std::memcpy(rooms[i].data(), data.data() + off, k);
      off += k;
    }
    b.commit(data.size());
    expect.insert(expect.end(), data.begin(), data.end());
    EXPECT_EQ(pack(b, 8 * kBlock), expect);
    // Everything acknowledged: no block stays, and none went missing.
    b.acked(0, expect.size());
    EXPECT_EQ(b.unackedBytes(), 0u);
    const std::size_t taken = (c.before + kBlock - 1) / kBlock + (c.before % kBlock == 0 ? 1 : 0) + n - 1;
    EXPECT_EQ(pool->freeBlocks(), taken);
  }
}

// Pushes a pattern of each size in turn; returns all the bytes pushed.
std::vector<std::uint8_t> pushPatterns(RecvBuffer& b, const std::vector<std::size_t>& sizes) {
  std::vector<std::uint8_t> pushed;
  std::uint8_t seed = 0;
  for (auto n : sizes) {
    auto p = pattern(n, seed++);
    b.push(p.data(), p.size());
    pushed.insert(pushed.end(), p.begin(), p.end());
  }
  return pushed;
}

TEST(RecvBuffer, ReadsGiveBackThePushedBytesInOrder) {
  struct Case {
    std::vector<std::size_t> pushes;
    std::size_t read;
  } cases[] = {
      {{1200, 1200, 1200}, 1000},
      {{kBlock, 1}, kBlock},
      {{kBlock + 7}, 3},
      {{500, 3 * kBlock}, 64 * 1024},
  };
  for (const auto& c : cases) {
    auto pool = std::make_shared<BlockPool>(8);
    RecvBuffer b(pool);
    std::vector<std::uint8_t> got;
    const std::vector<std::uint8_t> pushed = pushPatterns(b, c.pushes);
    std::vector<std::uint8_t> buf(c.read);
    while (b.size() > 0) {
      std::size_t n = b.read(buf);
      ASSERT_GT(n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(got, pushed) << "reads of " << c.read;
    // Everything read: no block stays with the stream.
    EXPECT_EQ(pool->freeBlocks(), std::min<std::size_t>(8, (pushed.size() + kBlock - 1) / kBlock));
  }
}

// Bytes lent out where they lie come out as pushed, whatever part of each
// loan is consumed; consumed blocks go back to the pool.
TEST(RecvBuffer, LentPiecesCarryThePushedBytesInOrder) {
  struct Case {
    std::vector<std::size_t> pushes;
    std::size_t pieces;
    std::size_t consumeAtMost;
  } cases[] = {
      {{1200, 1200, 1200}, 1, SIZE_MAX},
      {{kBlock, 1}, 1, SIZE_MAX},
      {{3 * kBlock + 7}, 2, SIZE_MAX},
      {{500, 3 * kBlock}, 8, 1000},
      {{kBlock - 1, 1, kBlock + 1}, 3, kBlock + 3},
  };
  for (const auto& c : cases) {
    auto pool = std::make_shared<BlockPool>(8);
    RecvBuffer b(pool);
    std::vector<std::uint8_t> got;
    const std::vector<std::uint8_t> pushed = pushPatterns(b, c.pushes);
    std::vector<std::span<const std::uint8_t>> pieces(c.pieces);
    while (b.size() > 0) {
      std::size_t n = b.peek(pieces);
      ASSERT_GT(n, 0u);
      std::size_t lent = 0;
      for (std::size_t i = 0; i < n; ++i) lent += pieces[i].size();
      const std::size_t take = std::min(c.consumeAtMost, lent);
      for (std::size_t i = 0, left = take; i < n && left > 0; ++i) {
        std::size_t k = std::min(left, pieces[i].size());
        got.insert(got.end(), pieces[i].begin(), pieces[i].begin() + static_cast<std::ptrdiff_t>(k));
        left -= k;
      }
      EXPECT_EQ(b.consume(take), take);
    }
    EXPECT_EQ(got, pushed) << c.pieces << " pieces, consuming at most " << c.consumeAtMost;
    EXPECT_EQ(pool->freeBlocks(), std::min<std::size_t>(8, (pushed.size() + kBlock - 1) / kBlock));
  }
}

// A clear while bytes are lent (the stream was reset under a socket write
// from them) drops them, but their blocks stay until the loan ends. The
// pool here frees what it is given, so ASan sees any early release.
TEST(RecvBuffer, LentBytesOutliveAClear) {
  auto pool = std::make_shared<BlockPool>(0);
  RecvBuffer b(pool);
  auto data = pattern(2 * kBlock + 10, 9);
  b.push(data.data(), data.size());
  std::vector<std::span<const std::uint8_t>> pieces(4);
  std::size_t n = b.peek(pieces);
  ASSERT_EQ(n, 3u);
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  std::vector<std::uint8_t> lent;
  for (std::size_t i = 0; i < n; ++i) lent.insert(lent.end(), pieces[i].begin(), pieces[i].end());
  EXPECT_EQ(lent, data);
  EXPECT_EQ(b.consume(lent.size()), 0u) << "dropped bytes are not unread ones";
  // What comes after is a buffer of its own again.
  b.push(data.data(), 5);
  EXPECT_EQ(b.size(), 5u);
}

}  // namespace
}  // namespace quic::detail
