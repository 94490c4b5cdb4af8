// A fixed-capacity adaptive replacement cache (Megiddo and Modha): entries
// seen once and entries seen again are kept in two lists whose share of the
// capacity adapts to the workload, steered by the keys recently evicted from
// each. Internally locked; every operation is O(1).
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace acl {

template <class K, class V, class Hash = std::hash<K>>
class ArcCache {
 public:
  explicit ArcCache(std::size_t capacity) : cap_(std::max<std::size_t>(capacity, 1)) {}

  // The value for k; a hit counts as a use.
  std::optional<V> get(const K& k) {
    std::lock_guard lock(mu_);
    auto it = index_.find(k);
    if (it == index_.end() || isGhost(it->second.list)) return std::nullopt;
    promote(it->second);
    return it->second.node->second;
  }

  // The value for k without counting a use.
  std::optional<V> peek(const K& k) const {
    std::lock_guard lock(mu_);
    auto it = index_.find(k);
    if (it == index_.end() || isGhost(it->second.list)) return std::nullopt;
    return it->second.node->second;
  }

  void add(const K& k, V v) {
    std::lock_guard lock(mu_);
    auto it = index_.find(k);
    if (it != index_.end() && !isGhost(it->second.list)) {
      it->second.node->second = std::move(v);
      promote(it->second);
      return;
    }
    if (it != index_.end()) {
      // A recently evicted key is back: grow the share of the list it left.
      const bool fromB1 = it->second.list == b1;
      if (fromB1) {
        p_ = std::min(cap_, p_ + std::max<std::size_t>(lists_[b2].size() / lists_[b1].size(), 1));
      } else {
        std::size_t d = std::max<std::size_t>(lists_[b1].size() / lists_[b2].size(), 1);
        p_ = d > p_ ? 0 : p_ - d;
      }
      // Out of its ghost list first: making room may trim that list.
      lists_[it->second.list].erase(it->second.node);
      index_.erase(it);
      if (resident() >= cap_) replace(!fromB1);
      lists_[t2].emplace_front(k, std::move(v));
      index_.emplace(k, Loc{t2, lists_[t2].begin()});
      return;
    }
    if (resident() >= cap_) replace(false);
    if (lists_[b1].size() > cap_ - p_) dropOldest(b1);
    if (lists_[b2].size() > p_) dropOldest(b2);
    lists_[t1].emplace_front(k, std::move(v));
    index_.emplace(k, Loc{t1, lists_[t1].begin()});
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return resident();
  }
  std::size_t capacity() const { return cap_; }

 private:
  enum ListID { t1 = 0, t2 = 1, b1 = 2, b2 = 3 };
  using List = std::list<std::pair<K, V>>;
  struct Loc {
    ListID list;
    typename List::iterator node;
  };

  static bool isGhost(ListID l) { return l == b1 || l == b2; }
  std::size_t resident() const { return lists_[t1].size() + lists_[t2].size(); }

  void move(Loc& loc, ListID to) {
    lists_[to].splice(lists_[to].begin(), lists_[loc.list], loc.node);
    loc.list = to;
  }

  void promote(Loc& loc) { move(loc, t2); }

  // Evicts one resident entry into its ghost list; ghosts keep their key only.
  void replace(bool keyInB2) {
    auto& l1 = lists_[t1];
    ListID from = (!l1.empty() && (l1.size() > p_ || (l1.size() == p_ && keyInB2))) ? t1 : t2;
    if (lists_[from].empty()) from = from == t1 ? t2 : t1;
    ListID to = from == t1 ? b1 : b2;
    auto& victim = index_.at(lists_[from].back().first);
    victim.node->second = V{};
    move(victim, to);
    if (lists_[to].size() > cap_) dropOldest(to);
  }

  void dropOldest(ListID l) {
    if (lists_[l].empty()) return;
    index_.erase(lists_[l].back().first);
    lists_[l].pop_back();
  }

  const std::size_t cap_;
  std::size_t p_ = 0;  // target size of t1
  mutable std::mutex mu_;
  List lists_[4];
  std::unordered_map<K, Loc, Hash> index_;
};

}  // namespace acl
