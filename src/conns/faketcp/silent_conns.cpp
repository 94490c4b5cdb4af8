#include "conns/faketcp/silent_conns.h"

namespace faketcp {

std::optional<std::string> SilentConns::admit(const std::string& key, const boost::asio::ip::address& addr) {
  leave(key);
  std::optional<std::string> displaced;
  auto own = byAddr_.find(addr);
  if (own != byAddr_.end() && own->second.size() >= perAddr_) {
    // Room made at the per-address cap is room overall as well.
    const auto id = *own->second.begin();
    displaced = byID_.at(id).key;
    erase(id);
  } else if (byKey_.size() >= overall_) {
    displaced = victim();
    if (displaced) leave(*displaced);
  }
  const std::uint64_t id = ++nextID_;
  byID_.emplace(id, Waiting{key, addr});
  byKey_.emplace(key, id);
  byAddr_[addr].insert(id);
  return displaced;
}

void SilentConns::leave(const std::string& key) {
  auto k = byKey_.find(key);
  if (k != byKey_.end()) erase(k->second);
}

// A scan of the addresses: there are no more of them than the cap allows
// connections, and it runs only when room must be made.
std::optional<std::string> SilentConns::victim() const {
  const std::set<std::uint64_t>* busiest = nullptr;
  for (const auto& [addr, ids] : byAddr_) {
    if (!busiest || ids.size() > busiest->size() ||
        (ids.size() == busiest->size() && *ids.begin() < *busiest->begin())) {
      busiest = &ids;
    }
  }
  if (!busiest) return std::nullopt;
  return byID_.at(*busiest->begin()).key;
}

void SilentConns::erase(std::uint64_t id) {
  auto it = byID_.find(id);
  if (it == byID_.end()) return;
  auto n = byAddr_.find(it->second.addr);
  if (n != byAddr_.end()) {
    n->second.erase(id);
    if (n->second.empty()) byAddr_.erase(n);
  }
  byKey_.erase(it->second.key);
  byID_.erase(it);
}

}  // namespace faketcp
