#include "conns/faketcp/silent_conns.h"

namespace faketcp {

std::optional<std::string> SilentConns::admit(const std::string& key, const boost::asio::ip::address& addr) {
  leave(key);
  std::optional<std::string> displaced;
  auto n = byAddr_.find(addr);
  const bool addrFull = n != byAddr_.end() && n->second >= perAddr_;
  if (addrFull || byKey_.size() >= overall_) {
    // Room made at the per-address cap is room overall as well.
    auto it = byAge_.begin();
    if (addrFull) {
      while (it != byAge_.end() && it->second.addr != addr) ++it;
    }
    if (it != byAge_.end()) {
      displaced = it->second.key;
      erase(it);
    }
  }
  const std::uint64_t id = ++nextID_;
  byAge_.emplace(id, Waiting{key, addr});
  byKey_.emplace(key, id);
  ++byAddr_[addr];
  return displaced;
}

void SilentConns::leave(const std::string& key) {
  auto k = byKey_.find(key);
  if (k == byKey_.end()) return;
  auto it = byAge_.find(k->second);
  if (it != byAge_.end()) erase(it);
}

std::optional<std::string> SilentConns::oldest() const {
  if (byAge_.empty()) return std::nullopt;
  return byAge_.begin()->second.key;
}

void SilentConns::erase(std::map<std::uint64_t, Waiting>::iterator it) {
  auto n = byAddr_.find(it->second.addr);
  if (n != byAddr_.end() && --n->second == 0) byAddr_.erase(n);
  byKey_.erase(it->second.key);
  byAge_.erase(it);
}

}  // namespace faketcp
