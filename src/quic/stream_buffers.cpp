/*
 * Implements the block pool, the ordered ring of blocks, and the send and receive buffers built on
 * them. SendBuffer takes bytes through space() and commit() (append() is a loop over both), shows
 * the unsent part to the packet writer through unsent(), moves sent_ with consumed() and frees
 * front blocks as acked() moves acked_. A room handed out by space() keeps its block alive until
 * commit() or giveUpSpace(). RecvBuffer appends with push() and frees from the front through
 * read(), or lends pieces with peek() until consume(). Every freed block goes back to the pool,
 * which keeps up to its limit and lets the rest be freed.
 */
#include "quic/stream_buffers.h"

#include <algorithm>
#include <cstring>

namespace quic::detail {

BlockPool::Block BlockPool::take() {
  // An empty pool allocates a fresh block with its bytes left uninitialised; otherwise the most
  // recently freed block is reused.
  if (free_.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(blockSize);
  auto b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void BlockPool::give(Block b) {
  // A null block, such as an empty held_, is ignored; a block beyond maxFree_ is freed when b goes
  // out of scope.
  if (b && free_.size() < maxFree_) free_.push_back(std::move(b));
}

void BlockRing::pushBack(BlockPool::Block b) {
  // A full ring doubles, starting at 4, so the slot count stays a power of two and the index mask
  // keeps working.
  if (count_ == slots_.size()) {
    std::vector<BlockPool::Block> grown(std::max<std::size_t>(4, slots_.size() * 2));
    // Blocks are copied in stream order from head_, so head_ can restart at 0; with 4 slots and
    // head_ 3, old slots 3, 0, 1, 2 become 0 to 3.
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(b);
  ++count_;
}

BlockPool::Block BlockRing::popFront() {
  // The ring must not be empty; nothing here checks it.
  auto b = std::move(slots_[head_]);
  head_ = (head_ + 1) & (slots_.size() - 1);
  --count_;
  return b;
}

void SendBuffer::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto room = space();
    std::size_t k = std::min(room.size(), data.size());
    std::memcpy(room.data(), data.data(), k);
    commit(k);
    data = data.subspan(k);
  }
}

std::size_t SendBuffer::space(std::span<std::span<std::uint8_t>> out, std::size_t maxBytes) {
  if (out.empty() || maxBytes == 0) return 0;
  std::size_t fill = tailFill();
  if (blocks_.empty() || fill == BlockPool::blockSize) {
    blocks_.pushBack(pool_->take());
    fill = 0;
  }
  spaceOut_ = true;
  // Worked example: the tail holds 10000 bytes and maxBytes is 20000, so piece 0 is the tail's
  // last 6384 bytes and piece 1 a spare block of 13616 bytes; the call returns 2.
  std::size_t k = std::min(BlockPool::blockSize - fill, maxBytes);
  out[0] = {blocks_[blocks_.size() - 1] + fill, k};
  std::size_t cnt = 1;
  for (std::size_t total = k; cnt < out.size() && total < maxBytes; ++cnt, total += k) {
    spare_.push_back(pool_->take());
    k = std::min(BlockPool::blockSize, maxBytes - total);
    out[cnt] = {spare_.back().get(), k};
  }
  return cnt;
}

std::span<std::uint8_t> SendBuffer::space() {
  std::span<std::uint8_t> room;
  space({&room, 1}, BlockPool::blockSize);
  return room;
}

void SendBuffer::commit(std::size_t n) {
  // held_ is set only when clear() took the room's block away, so the committed bytes have no
  // stream left to join and are dropped.
  if (held_) {
    giveUpSpace();
    return;
  }
  spaceOut_ = false;
  // The tail's rest first, then the spare blocks in turn: each one only
  // after the one before is full, so every block but the last stays full.
  const std::size_t first = std::min(n, BlockPool::blockSize - tailFill());
  end_ += first;
  n -= first;
  for (auto& b : spare_) {
    if (n == 0) {
      // Spare blocks that received no bytes go back to the pool unused.
      pool_->give(std::move(b));
      continue;
    }
    const std::size_t k = std::min(n, BlockPool::blockSize);
    blocks_.pushBack(std::move(b));
    end_ += k;
    n -= k;
  }
  spare_.clear();
  // Nothing new to send, and everything before was acknowledged while the
  // room was out: the block it kept is free now.
  if (first == 0) release(acked_);
}

void SendBuffer::giveUpSpace() {
  spaceOut_ = false;
  pool_->give(std::move(held_));
  for (auto& b : spare_) pool_->give(std::move(b));
  spare_.clear();
  // release() skips the last block while spaceOut_ is set, so it runs again now that the room is
  // gone.
  release(acked_);
}

std::size_t SendBuffer::unsent(ngtcp2_vec* v, std::size_t n) const {
  if (sent_ == end_) return 0;
  const auto from = static_cast<std::size_t>(sent_ - base_);
  // Because every block before the last is full, an unsent offset of 20000 from base_ lies in
  // block 1 at byte 3616.
  std::size_t off = from % BlockPool::blockSize;
  std::size_t cnt = 0;
  for (std::size_t i = from / BlockPool::blockSize; i < blocks_.size() && cnt < n; ++i) {
    // The tail may be an empty block that space() added for a room still out; its length is 0, and
    // it is skipped.
    std::size_t len = (i + 1 == blocks_.size() ? tailFill() : BlockPool::blockSize) - off;
    if (len > 0) {
      v[cnt].base = blocks_[i] + off;
      v[cnt].len = len;
      ++cnt;
    }
    off = 0;
  }
  return cnt;
}

void SendBuffer::acked(std::uint64_t offset, std::uint64_t len) {
  // Clamped to sent_, so bytes not yet in a packet are never released; max() lets an older
  // acknowledgement that arrives late change nothing.
  acked_ = std::max(acked_, std::min(offset + len, sent_));
  release(acked_);
}

void SendBuffer::release(std::uint64_t upTo) {
  while (!blocks_.empty()) {
    if (blocks_.size() == 1) {
      // The last block may still grow: it goes only once all of it is
      // acknowledged and no room in it is out (a socket read may be filling
      // it), and the next write starts a fresh one.
      if (upTo < end_ || spaceOut_) return;
      pool_->give(blocks_.popFront());
      // Moving base_ to end_ keeps the offset arithmetic right when the next block starts at the
      // same stream offset.
      base_ = end_;
      return;
    }
    // A front block goes only once every byte in it is acknowledged.
    if (base_ + BlockPool::blockSize > upTo) return;
    pool_->give(blocks_.popFront());
    base_ += BlockPool::blockSize;
  }
}

SendBuffer::~SendBuffer() {
  clear();
  // Runs after clear(), which may have moved the room's block into held_; this returns that block
  // and any spare blocks.
  giveUpSpace();
}

void SendBuffer::clear() {
  while (!blocks_.empty()) {
    auto b = blocks_.popFront();
    // While a room is out, the last block is the one that holds it.
    if (blocks_.empty() && spaceOut_) {
      held_ = std::move(b);
    } else {
      pool_->give(std::move(b));
    }
  }
  // All offsets meet at end_, so the buffer is empty and later bytes continue at the same stream
  // offset.
  base_ = acked_ = sent_ = end_;
}

void RecvBuffer::push(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    // The bytes run from head_ in the first block, so the last block's fill is head_ + size_ minus
    // the full blocks before it; with head_ 100, size_ 20000 and 2 blocks this is 3716.
    std::size_t fill = blocks_.empty() ? 0 : head_ + size_ - (blocks_.size() - 1) * BlockPool::blockSize;
    if (blocks_.empty() || fill == BlockPool::blockSize) {
      blocks_.pushBack(pool_->take());
      fill = 0;
    }
    std::size_t k = std::min(len, BlockPool::blockSize - fill);
    std::memcpy(blocks_[blocks_.size() - 1] + fill, data, k);
    size_ += k;
    data += k;
    len -= k;
  }
}

std::size_t RecvBuffer::read(std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  while (n < buf.size() && size_ > 0) {
    // Each step is bounded by the caller's room, the rest of the first block and the unread count.
    std::size_t k = std::min({buf.size() - n, BlockPool::blockSize - head_, size_});
    std::memcpy(buf.data() + n, blocks_[0] + head_, k);
    n += k;
    dropFront(k);
  }
  return n;
}

std::size_t RecvBuffer::peek(std::span<std::span<const std::uint8_t>> out) {
  std::size_t cnt = 0, off = head_, left = size_;
  for (std::size_t i = 0; i < blocks_.size() && cnt < out.size() && left > 0; ++i) {
    std::size_t k = std::min(BlockPool::blockSize - off, left);
    out[cnt++] = {blocks_[i] + off, k};
    left -= k;
    off = 0;
  }
  lent_ = cnt > 0;
  return cnt;
}

std::size_t RecvBuffer::consume(std::size_t n) {
  lent_ = false;
  // A clear() during the loan moved the lent blocks here and emptied the buffer, so freeing them
  // is all that is left.
  if (!held_.empty()) {
    while (!held_.empty()) pool_->give(held_.popFront());
    return 0;
  }
  n = std::min(n, size_);
  for (std::size_t left = n; left > 0;) {
    std::size_t k = std::min(BlockPool::blockSize - head_, left);
    dropFront(k);
    left -= k;
  }
  return n;
}

// n bytes of the first block, no more than it holds unread.
void RecvBuffer::dropFront(std::size_t n) {
  head_ += n;
  size_ -= n;
  // When the buffer empties, its partly used block is freed too, and head_ goes back to 0 so the
  // next push starts a fresh block.
  if (head_ == BlockPool::blockSize || size_ == 0) {
    pool_->give(blocks_.popFront());
    head_ = 0;
  }
}

void RecvBuffer::clear() {
  while (!blocks_.empty()) {
    // While a loan is out, its blocks move to held_ instead of the pool, so the lent pieces stay
    // valid until consume().
    if (lent_) {
      held_.pushBack(blocks_.popFront());
    } else {
      pool_->give(blocks_.popFront());
    }
  }
  head_ = size_ = 0;
}

RecvBuffer::~RecvBuffer() {
  lent_ = false;
  clear();
  while (!held_.empty()) pool_->give(held_.popFront());
}

}  // namespace quic::detail
