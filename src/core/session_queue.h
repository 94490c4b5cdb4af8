// The bounded queue of one client UDP session. The datagram reader never
// waits on it: a full queue loses the message. After close, readers still get
// what was queued before they learn of the end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <deque>
#include <mutex>
#include <optional>

#include "base/task.h"
#include "core/protocol.h"

namespace core {

inline constexpr std::size_t udpSessionQueueLength = 1024;

class UDPSessionQueue {
 public:
  explicit UDPSessionQueue(boost::asio::any_io_executor ex, std::size_t capacity = udpSessionQueueLength);

  // False when the queue is full or closed; the message is dropped.
  bool tryPush(UDPMessage m);
  void close();
  // The next message, or nothing once the queue is closed and empty.
  base::Task<std::optional<UDPMessage>> pop();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<UDPMessage> items_;
  bool closed_ = false;
  // Rings when an item arrives; closing it wakes every waiting reader.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

}  // namespace core
