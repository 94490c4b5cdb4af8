// The server's count of connections that have finished the QUIC handshake but
// not yet authenticated, overall and per source address. Each such
// connection costs the server state and buffers before it has shown it may,
// so their number is capped.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace core {

class PendingAuth : public std::enable_shared_from_this<PendingAuth> {
 public:
  // Holds one connection's place until it goes (authenticated, refused or
  // ended).
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<PendingAuth> owner, boost::asio::ip::address addr)
        : owner_(std::move(owner)), addr_(std::move(addr)) {}
    Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), addr_(o.addr_) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    std::shared_ptr<PendingAuth> owner_;
    boost::asio::ip::address addr_;
  };

  PendingAuth(std::size_t overall, std::size_t perAddr) : overall_(overall), perAddr_(perAddr) {}

  // A place for a connection from addr; an empty slot when either cap is
  // reached.
  Slot admit(const boost::asio::ip::address& addr);

 private:
  void leave(const boost::asio::ip::address& addr);

  const std::size_t overall_, perAddr_;
  std::mutex mu_;
  std::size_t total_ = 0;
  std::map<boost::asio::ip::address, std::size_t> byAddr_;
};

}  // namespace core
