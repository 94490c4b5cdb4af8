#include "frontends/http/idle_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

namespace asio = boost::asio;

// How a watch that ends after its connection was taken tells the taker
// whether the connection is still good.
struct IdlePool::Handover {
  explicit Handover(const asio::any_io_executor& ex) : stillOpen(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> stillOpen;
};

base::Task<void> IdlePool::watch(std::weak_ptr<IdlePool> pool, std::string addr, Entry entry) {
  std::uint8_t byte = 0;
  auto r = co_await entry.conn->read({&byte, 1});
  // Only a read that the taker's deadline cut short, with nothing read,
  // leaves the connection as it was.
  const bool untouched = r.n == 0 && base::isTimeout(r.err);
  auto self = pool.lock();
  if (!self || self->remove(addr, entry.id)) {
    // Still parked: the destination closed it or spoke unasked, or it sat
    // idle too long.
    entry.conn->close();
    co_return;
  }
  entry.handover->stillOpen.try_send(boost::system::error_code{}, untouched);
}

base::Task<std::shared_ptr<net::Conn>> IdlePool::take(std::string addr) {
  for (;;) {
    Entry e{};
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(addr);
      if (it == idle_.end()) co_return nullptr;
      e = std::move(it->second.back());
      it->second.pop_back();
      --parked_;
      if (it->second.empty()) idle_.erase(it);
    }
    // Ends the watch's read; the watch then tells what it found.
    e.conn->setReadDeadline(base::Clock::now());
    auto [ec, untouched] = co_await e.handover->stillOpen.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec && untouched) {
      e.conn->setReadDeadline(base::noDeadline);
      co_return e.conn;
    }
    e.conn->close();
  }
}

void IdlePool::put(const std::string& addr, std::shared_ptr<net::Conn> conn, asio::any_io_executor ex) {
  // Before anyone can take it: the taker's deadline must come after this one.
  conn->setReadDeadline(idleTimeout_ > base::Duration::zero() ? base::Clock::now() + idleTimeout_ : base::noDeadline);
  Entry entry{0, std::move(conn), std::make_shared<Handover>(ex)};
  std::shared_ptr<net::Conn> pushedOut;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(addr);
    if (it != idle_.end() && it->second.size() >= maxPerAddress) {
      pushedOut = std::move(entry.conn);
    } else {
      if (parked_ >= maxParked) {
        // Each list is in parking order, so the oldest is at a front.
        auto oldest = idle_.begin();
        for (auto l = idle_.begin(); l != idle_.end(); ++l) {
          if (l->second.front().id < oldest->second.front().id) oldest = l;
        }
        pushedOut = std::move(oldest->second.front().conn);
        oldest->second.pop_front();
        --parked_;
        if (oldest->second.empty()) idle_.erase(oldest);
      }
      entry.id = ++nextID_;
      idle_[addr].push_back(entry);
      ++parked_;
    }
  }
  if (pushedOut) pushedOut->close();
  if (!entry.conn) return;
  auto c = entry.conn;
  auto handover = entry.handover;
  const auto id = entry.id;
  if (!watches_.spawn(ex, watch(weak_from_this(), addr, std::move(entry)), [c] { c->close(); })) {
    // Stopped: it may have been taken already, by someone who now waits.
    remove(addr, id);
    c->close();
    handover->stillOpen.try_send(boost::system::error_code{}, false);
  }
}

bool IdlePool::remove(const std::string& addr, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(addr);
  if (it == idle_.end()) return false;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (e->id == id) {
      list.erase(e);
      --parked_;
      if (list.empty()) idle_.erase(it);
      return true;
    }
  }
  return false;
}

void IdlePool::stop() {
  std::map<std::string, std::deque<Entry>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(idle_);
    parked_ = 0;
  }
  for (auto& [addr, list] : gone) {
    for (auto& e : list) e.conn->close();
  }
  watches_.stop();
}

std::size_t IdlePool::size() const {
  std::lock_guard lock(mu_);
  return parked_;
}

}  // namespace http
