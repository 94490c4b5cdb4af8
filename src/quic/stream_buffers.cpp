#include "quic/stream_buffers.h"

#include <algorithm>
#include <cstring>

namespace quic::detail {

BlockPool::Block BlockPool::take() {
  if (free_.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(blockSize);
  auto b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void BlockPool::give(Block b) {
  if (b && free_.size() < maxFree_) free_.push_back(std::move(b));
}

void BlockRing::pushBack(BlockPool::Block b) {
  if (count_ == slots_.size()) {
    std::vector<BlockPool::Block> grown(std::max<std::size_t>(4, slots_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(b);
  ++count_;
}

BlockPool::Block BlockRing::popFront() {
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

std::span<std::uint8_t> SendBuffer::space() {
  std::size_t fill = tailFill();
  if (blocks_.empty() || fill == BlockPool::blockSize) {
    blocks_.pushBack(pool_->take());
    fill = 0;
  }
  spaceOut_ = true;
  return {blocks_[blocks_.size() - 1] + fill, BlockPool::blockSize - fill};
}

void SendBuffer::commit(std::size_t n) {
  if (held_) {
    giveUpSpace();
    return;
  }
  spaceOut_ = false;
  end_ += n;
}

void SendBuffer::giveUpSpace() {
  spaceOut_ = false;
  pool_->give(std::move(held_));
}

std::size_t SendBuffer::unsent(ngtcp2_vec* v, std::size_t n) const {
  if (sent_ == end_) return 0;
  const auto from = static_cast<std::size_t>(sent_ - base_);
  std::size_t off = from % BlockPool::blockSize;
  std::size_t cnt = 0;
  for (std::size_t i = from / BlockPool::blockSize; i < blocks_.size() && cnt < n; ++i) {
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
  acked_ = std::max(acked_, std::min(offset + len, sent_));
  release(acked_);
}

void SendBuffer::release(std::uint64_t upTo) {
  while (!blocks_.empty()) {
    if (blocks_.size() == 1) {
      // The last block may still grow: it goes only once all of it is
      // acknowledged, and the next write starts a fresh one.
      if (upTo < end_) return;
      pool_->give(blocks_.popFront());
      base_ = end_;
      return;
    }
    if (base_ + BlockPool::blockSize > upTo) return;
    pool_->give(blocks_.popFront());
    base_ += BlockPool::blockSize;
  }
}

void SendBuffer::clear() {
  while (!blocks_.empty()) {
    auto b = blocks_.popFront();
    if (blocks_.empty() && spaceOut_) {
      held_ = std::move(b);
    } else {
      pool_->give(std::move(b));
    }
  }
  base_ = acked_ = sent_ = end_;
}

void RecvBuffer::push(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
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
    std::size_t k = std::min({buf.size() - n, BlockPool::blockSize - head_, size_});
    std::memcpy(buf.data() + n, blocks_[0] + head_, k);
    n += k;
    head_ += k;
    size_ -= k;
    if (head_ == BlockPool::blockSize || size_ == 0) {
      pool_->give(blocks_.popFront());
      head_ = 0;
    }
  }
  return n;
}

void RecvBuffer::clear() {
  while (!blocks_.empty()) pool_->give(blocks_.popFront());
  head_ = size_ = 0;
}

}  // namespace quic::detail
