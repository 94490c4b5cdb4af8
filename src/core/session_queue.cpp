/*
 * Bounds the UDP messages one session holds, by count and by bytes, and charges the bytes to a
 * budget shared by a connection's sessions as well. tryPush admits or drops a message without
 * waiting. pop hands out the front message and keeps its bytes charged until the next pop releases
 * them. close wakes waiting readers through the bell.
 */
#include "core/session_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

bool UDPBacklogBudget::take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    // Comparing against limit_ - n keeps used + n from overflowing: with limit 100, used 90 and n
    // 20, 90 > 80 refuses. A failed exchange reloads used, and the check runs again.
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void UDPBacklogBudget::give(std::size_t n) { used_.fetch_sub(n); }

UDPSessionQueue::UDPSessionQueue(boost::asio::any_io_executor ex, std::size_t capacity, std::size_t byteCapacity,
                                 std::shared_ptr<UDPBacklogBudget> shared)
    : capacity_(capacity), byteCapacity_(byteCapacity), shared_(std::move(shared)), bell_(std::move(ex), 1) {}

UDPSessionQueue::~UDPSessionQueue() {
  // bytes_ still includes a handed-out message, so the shared budget gets every byte back.
  if (shared_) shared_->give(bytes_);
}

std::size_t UDPSessionQueue::bytesOf(const UDPMessage& m) {
  // Counts capacity, not size, so the allocation actually held is what is charged.
  return sizeof(UDPMessage) + m.Data.capacity() + m.Host.capacity();
}

bool UDPSessionQueue::tryPush(UDPMessage m) {
  const std::size_t n = bytesOf(m);
  {
    std::lock_guard lock(mu_);
    // The handed-out message takes a slot: with capacity 1024, 1023 may wait while one is out.
    if (closed_ || items_.size() + handedOut_ >= capacity_ || n > byteCapacity_ - bytes_) return false;
    if (shared_ && !shared_->take(n)) return false;
    bytes_ += n;
    items_.push_back(std::move(m));
  }
  // The bell holds one ring, so extra rings are lost, but a woken reader drains every queued item.
  bell_.try_send(boost::system::error_code{});
  return true;
}

void UDPSessionQueue::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  bell_.close();
}

base::Task<std::optional<UDPMessage>> UDPSessionQueue::pop() {
  {
    // Back for more: the reader is done with what it was handed.
    std::lock_guard lock(mu_);
    if (handedOut_) {
      handedOut_ = false;
      bytes_ -= handedOutBytes_;
      if (shared_) shared_->give(handedOutBytes_);
      handedOutBytes_ = 0;
    }
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        handedOutBytes_ = bytesOf(items_.front());
        handedOut_ = true;
        std::optional<UDPMessage> m(std::move(items_.front()));
        items_.pop_front();
        co_return m;
      }
      if (closed_) co_return std::nullopt;
    }
    // A closed bell returns at once, and the loop then reaches the closed_ check.
    co_await bell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace core
