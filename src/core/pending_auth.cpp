#include "core/pending_auth.h"

namespace core {

PendingAuth::Slot& PendingAuth::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    addr_ = o.addr_;
  }
  return *this;
}

void PendingAuth::Slot::release() {
  if (auto owner = std::move(owner_)) owner->leave(addr_);
  owner_ = nullptr;
}

PendingAuth::Slot PendingAuth::admit(const boost::asio::ip::address& addr) {
  std::lock_guard lock(mu_);
  auto& n = byAddr_[addr];
  if (total_ >= overall_ || n >= perAddr_) {
    if (n == 0) byAddr_.erase(addr);
    return Slot();
  }
  ++n;
  ++total_;
  return Slot(shared_from_this(), addr);
}

void PendingAuth::leave(const boost::asio::ip::address& addr) {
  std::lock_guard lock(mu_);
  --total_;
  auto it = byAddr_.find(addr);
  if (it != byAddr_.end() && --it->second == 0) byAddr_.erase(it);
}

}  // namespace core
