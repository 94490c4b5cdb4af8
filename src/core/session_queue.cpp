#include "core/session_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

UDPSessionQueue::UDPSessionQueue(boost::asio::any_io_executor ex, std::size_t capacity)
    : capacity_(capacity), bell_(std::move(ex), 1) {}

bool UDPSessionQueue::tryPush(UDPMessage m) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(m));
  }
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
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        std::optional<UDPMessage> m(std::move(items_.front()));
        items_.pop_front();
        co_return m;
      }
      if (closed_) co_return std::nullopt;
    }
    co_await bell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace core
