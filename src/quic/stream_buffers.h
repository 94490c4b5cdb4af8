// The byte storage of a stream's two directions, kept in fixed-size blocks
// that come from and go back to the connection's BlockPool:
//   SendBuffer  bytes written and not yet acknowledged, with how far packets
//               have taken them;
//   RecvBuffer  in-order bytes received and not yet read.
// A steady transfer moves blocks between the buffers and the pool instead of
// allocating, and an idle stream holds no block at all. Used only on the
// connection's executor.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quic::detail {

class BlockPool {
 public:
  static constexpr std::size_t blockSize = 16 << 10;
  using Block = std::unique_ptr<std::uint8_t[]>;

  // Keeps at most maxFree blocks for reuse; the rest are freed.
  explicit BlockPool(std::size_t maxFree) : maxFree_(maxFree) { free_.reserve(maxFree); }

  Block take();
  void give(Block b);
  std::size_t freeBlocks() const { return free_.size(); }

 private:
  std::vector<Block> free_;
  std::size_t maxFree_;
};

// Blocks in stream order: a ring, so taking from the front and adding at the
// back allocates nothing once it has grown to the stream's working size.
class BlockRing {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::uint8_t* operator[](std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)].get(); }
  void pushBack(BlockPool::Block b);
  BlockPool::Block popFront();

 private:
  std::vector<BlockPool::Block> slots_;  // a power of two long
  std::size_t head_ = 0, count_ = 0;
};

// Bytes from offset base_ (the start of the first block) up to end_. Every
// block but the last is full, so an offset's block is found by division.
// Bytes below acked_ are released; those from sent_ on have not been put in
// a packet yet.
class SendBuffer {
 public:
  explicit SendBuffer(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  ~SendBuffer();

  void append(std::span<const std::uint8_t> data);
  // Room at the end to fill in place, in up to out.size() pieces (the rest
  // of the last block, then whole blocks) of at most maxBytes together;
  // returns how many. commit(n) appends the first n bytes of the room, in
  // piece order; giveUpSpace() appends nothing. Until one of them, the room
  // stays valid memory even if the buffer is cleared meanwhile.
  std::size_t space(std::span<std::span<std::uint8_t>> out, std::size_t maxBytes);
  std::span<std::uint8_t> space();
  void commit(std::size_t n);
  void giveUpSpace();

  // Unsent bytes as at most n iovecs; returns the count.
  std::size_t unsent(ngtcp2_vec* v, std::size_t n) const;
  std::uint64_t unsentBytes() const { return end_ - sent_; }
  std::uint64_t unackedBytes() const { return end_ - acked_; }
  // n more bytes were put into packets.
  void consumed(std::size_t n) { sent_ += n; }
  // The peer acknowledged everything below offset + len.
  void acked(std::uint64_t offset, std::uint64_t len);
  // Gives every block back: nothing more will be sent or resent.
  void clear();

 private:
  std::size_t tailFill() const {
    return blocks_.empty() ? 0 : static_cast<std::size_t>(end_ - base_) - (blocks_.size() - 1) * BlockPool::blockSize;
  }
  void release(std::uint64_t upTo);

  std::shared_ptr<BlockPool> pool_;
  BlockRing blocks_;
  std::uint64_t base_ = 0, acked_ = 0, sent_ = 0, end_ = 0;
  bool spaceOut_ = false;
  BlockPool::Block held_;  // the room's first block, cleared away while handed out
  // The room's further blocks: outside blocks_ until bytes are committed to
  // them, so that the packets see only whole blocks before the last.
  std::vector<BlockPool::Block> spare_;
};

// Bytes from head_ (an offset into the first block) on, size_ of them.
class RecvBuffer {
 public:
  explicit RecvBuffer(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;
  ~RecvBuffer();

  std::size_t size() const { return size_; }
  void push(const std::uint8_t* data, std::size_t len);
  // Moves up to buf.size() bytes out; returns how many.
  std::size_t read(std::span<std::uint8_t> buf);
  // Lends out where the unread bytes lie, in order, in at most out.size()
  // pieces; returns how many. They stay where they are, even across a
  // clear(), until consume().
  std::size_t peek(std::span<std::span<const std::uint8_t>> out);
  // Ends the loan: drops the first n bytes lent. Returns how many of them
  // were still unread (0 when a clear() dropped them meanwhile).
  std::size_t consume(std::size_t n);
  void clear();

 private:
  void dropFront(std::size_t n);

  std::shared_ptr<BlockPool> pool_;
  BlockRing blocks_;
  std::size_t head_ = 0, size_ = 0;
  bool lent_ = false;
  BlockRing held_;  // what a clear() took away from a loan still out
};

}  // namespace quic::detail
