// The bounded queue of one client UDP session. The datagram reader never
// waits on it: a full queue loses the message. After close, readers still get
// what was queued before they learn of the end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/task.h"
#include "core/protocol.h"

namespace core {

inline constexpr std::size_t udpSessionQueueLength = 1024;
// What the server holds for a client's sessions while their destinations are
// being resolved: a message may be 64 KiB, so the bytes are bounded too, per
// session and for all sessions of a connection; otherwise a client that sends
// to names that are slow to resolve makes the server hold gigabytes for it.
inline constexpr std::size_t udpSessionQueueBytes = 1 << 20;
inline constexpr std::size_t udpConnectionQueueBytes = 4 << 20;

// The bytes that the queues of several sessions (one connection's) hold
// together, at most limit. Any thread.
class UDPBacklogBudget {
 public:
  explicit UDPBacklogBudget(std::size_t limit) : limit_(limit) {}
  // False, taking nothing, when n more would pass the limit.
  bool take(std::size_t n);
  void give(std::size_t n);
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class UDPSessionQueue {
 public:
  // A message is refused once the queue holds `capacity` messages, or when
  // it would take the bytes held past `byteCapacity` or past the shared
  // budget (when there is one).
  explicit UDPSessionQueue(boost::asio::any_io_executor ex, std::size_t capacity = udpSessionQueueLength,
                           std::size_t byteCapacity = std::numeric_limits<std::size_t>::max(),
                           std::shared_ptr<UDPBacklogBudget> shared = nullptr);
  ~UDPSessionQueue();
  UDPSessionQueue(const UDPSessionQueue&) = delete;
  UDPSessionQueue& operator=(const UDPSessionQueue&) = delete;

  // False when the queue is full or closed; the message is dropped.
  bool tryPush(UDPMessage m);
  void close();
  // The next message, or nothing once the queue is closed and empty. The
  // message handed out still counts against the bounds until the next pop
  // (or the queue's end): its reader holds it while it waits to send it, so
  // the bytes are held all the same.
  base::Task<std::optional<UDPMessage>> pop();

  // The memory a queued message holds, as the byte bounds count it.
  static std::size_t bytesOf(const UDPMessage& m);

 private:
  const std::size_t capacity_;
  const std::size_t byteCapacity_;
  const std::shared_ptr<UDPBacklogBudget> shared_;
  std::mutex mu_;
  std::deque<UDPMessage> items_;
  std::size_t bytes_ = 0;   // queued and handed out
  bool handedOut_ = false;  // the last message popped still counts
  std::size_t handedOutBytes_ = 0;
  bool closed_ = false;
  // Rings when an item arrives; closing it wakes every waiting reader.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

}  // namespace core
