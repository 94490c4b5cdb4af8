#include "frontends/http/idle_pool.h"

#include <boost/asio/steady_timer.hpp>

namespace http {

namespace asio = boost::asio;

std::shared_ptr<net::Conn> IdlePool::take(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(addr);
  if (it == idle_.end()) return nullptr;
  auto conn = std::move(it->second.back().conn);
  it->second.pop_back();
  if (it->second.empty()) idle_.erase(it);
  return conn;
}

void IdlePool::put(const std::string& addr, std::shared_ptr<net::Conn> conn, asio::any_io_executor ex) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[addr];
    if (list.size() >= maxPerAddress) {
      conn->close();
      return;
    }
    id = ++nextID_;
    list.push_back({id, std::move(conn)});
  }
  if (idleTimeout_ <= base::Duration::zero()) return;
  auto timer = std::make_shared<asio::steady_timer>(ex, idleTimeout_);
  timer->async_wait([timer, addr, id, weak = weak_from_this()](const boost::system::error_code&) {
    if (auto self = weak.lock()) self->expire(addr, id);
  });
}

void IdlePool::expire(const std::string& addr, std::uint64_t id) {
  std::shared_ptr<net::Conn> gone;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(addr);
    if (it == idle_.end()) return;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
      if (e->id == id) {
        gone = std::move(e->conn);
        list.erase(e);
        break;
      }
    }
    if (list.empty()) idle_.erase(it);
  }
  if (gone) gone->close();
}

void IdlePool::closeAll() {
  std::map<std::string, std::deque<Entry>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(idle_);
  }
  for (auto& [addr, list] : gone) {
    for (auto& e : list) e.conn->close();
  }
}

std::size_t IdlePool::size() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [addr, list] : idle_) n += list.size();
  return n;
}

}  // namespace http
