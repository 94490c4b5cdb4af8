/*
 * Keeps the unauthenticated connections in a map keyed by rising id, with a count per address
 * beside it. admit adds an entry, displacing an unsettled one at a cap, and returns a Slot. The
 * Slot's settle marks the entry as authenticating, and its release or destruction removes the
 * entry unless a displacement removed it first.
 */
#include "core/pending_auth.h"

namespace core {

PendingAuth::Slot& PendingAuth::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    // The slot gives up its own place before taking o's, so that place is not left counted with no
    // holder.
    release();
    owner_ = std::move(o.owner_);
    id_ = o.id_;
  }
  return *this;
}

bool PendingAuth::Slot::settle() { return owner_ && owner_->settle(id_); }

void PendingAuth::Slot::release() {
  // Moving owner_ out first makes a second release do nothing, including the destructor's after an
  // explicit one.
  if (auto owner = std::move(owner_)) owner->leave(id_);
  owner_ = nullptr;
}

PendingAuth::Admission PendingAuth::admit(const boost::asio::ip::address& addr, std::function<void()> close) {
  std::function<void()> displacedClose;
  Admission out;
  {
    std::lock_guard lock(mu_);
    auto n = byAddr_.find(addr);
    const std::size_t fromAddr = n == byAddr_.end() ? 0 : n->second;
    if (fromAddr >= perAddr_ || waiting_.size() >= overall_) {
      // Room made at the per-address cap is room overall as well.
      const bool atAddrCap = fromAddr >= perAddr_;
      // For example, with perAddr_ 2 and two silent connections from one address, a third from
      // that address displaces the older of the two. A settled entry is never chosen.
      auto displaced = oldestSilent(atAddrCap ? &addr : nullptr);
      if (displaced == waiting_.end()) {
        out.refusedAt = atAddrCap ? Cap::perAddress : Cap::overall;
        return out;
      }
      displacedClose = std::move(displaced->second.close);
      erase(displaced);
    }
    const std::uint64_t id = ++nextID_;
    waiting_.emplace(id, Waiting{addr, std::move(close), false});
    ++byAddr_[addr];
    out.slot = Slot(shared_from_this(), id);
  }
  // Outside the lock: closing a connection is the QUIC layer's work.
  if (displacedClose) displacedClose();
  return out;
}

bool PendingAuth::settle(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return false;
  it->second.settled = true;
  it->second.close = nullptr;
  return true;
}

void PendingAuth::leave(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (it != waiting_.end()) erase(it);
}

std::map<std::uint64_t, PendingAuth::Waiting>::iterator PendingAuth::oldestSilent(
    const boost::asio::ip::address* addr) {
  // Ids rise with each admission, so the first unsettled entry in the map is the oldest.
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (!it->second.settled && (!addr || it->second.addr == *addr)) return it;
  }
  return waiting_.end();
}

void PendingAuth::erase(std::map<std::uint64_t, Waiting>::iterator it) {
  auto n = byAddr_.find(it->second.addr);
  // An address whose count reaches zero is removed, so byAddr_ holds only addresses with entries
  // still waiting.
  if (n != byAddr_.end() && --n->second == 0) byAddr_.erase(n);
  waiting_.erase(it);
}

}  // namespace core
