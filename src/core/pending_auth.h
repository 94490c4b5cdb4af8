// The server's count of connections that have finished the QUIC handshake but
// not yet authenticated, overall and per source address. Each such
// connection costs the server state and buffers before it has shown it may,
// so their number is capped. At a cap the connection that has waited longest
// for its hello makes room for the newcomer: a real client sends its hello
// within a round trip, so silent connections cannot keep the real clients
// that share their address (one NAT) out.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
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
    Slot(std::shared_ptr<PendingAuth> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), id_(o.id_) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    // The hello is in: from now on the connection is authenticating and no
    // newcomer displaces it. False when it has been displaced already (its
    // close is on its way).
    bool settle();
    void release();

   private:
    std::shared_ptr<PendingAuth> owner_;
    std::uint64_t id_ = 0;
  };

  enum class Cap { perAddress, overall };

  struct Admission {
    Slot slot;                     // empty: refused
    Cap refusedAt = Cap::overall;  // when refused: the cap that was full
  };

  PendingAuth(std::size_t overall, std::size_t perAddr) : overall_(overall), perAddr_(perAddr) {}

  // A place for a connection from addr. At a cap the connection from the
  // same address (at the per-address cap) or from any address (at the
  // overall cap) that has waited longest for its hello is displaced: its
  // close runs, on the caller's thread, after this has returned. An empty
  // slot when every connection that counts against the cap is
  // authenticating already. close may run on any thread.
  Admission admit(const boost::asio::ip::address& addr, std::function<void()> close);

 private:
  struct Waiting {
    boost::asio::ip::address addr;
    std::function<void()> close;
    bool settled = false;  // hello in: authenticating
  };

  bool settle(std::uint64_t id);
  void leave(std::uint64_t id);
  // The oldest connection still waiting for its hello, from addr when given.
  std::map<std::uint64_t, Waiting>::iterator oldestSilent(const boost::asio::ip::address* addr);
  void erase(std::map<std::uint64_t, Waiting>::iterator it);

  const std::size_t overall_, perAddr_;
  std::mutex mu_;
  std::uint64_t nextID_ = 0;
  std::map<std::uint64_t, Waiting> waiting_;  // by age: ids count up
  std::map<boost::asio::ip::address, std::size_t> byAddr_;
};

}  // namespace core
