// Destination connections of plain requests waiting to be used again, by
// request address. Each address keeps at most a few and the pool as a whole
// a bounded number; with an idle time-out a connection left unused that long
// is closed (never with 0).
//
// A parked connection is watched: one read stays pending on it, and when the
// destination closes it or sends anything unasked, the connection leaves the
// pool and is closed at once. Taking it back ends that read (a read deadline
// in the past) before the connection is handed out, so the watch costs one
// read per parking and nothing per byte.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/task.h"
#include "base/task_group.h"
#include "net/stream.h"

namespace http {

class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  static constexpr std::size_t maxPerAddress = 2;
  static constexpr std::size_t maxParked = 64;

  explicit IdlePool(base::Duration idleTimeout) : idleTimeout_(idleTimeout) {}

  // The most recently parked connection to addr that is still open, or none.
  base::Task<std::shared_ptr<net::Conn>> take(std::string addr);
  // Parks conn, watched on ex. A connection beyond the limit for its address
  // is closed instead; one beyond the pool's limit pushes out the connection
  // parked longest ago.
  void put(const std::string& addr, std::shared_ptr<net::Conn> conn, boost::asio::any_io_executor ex);
  std::size_t size() const;
  // Closes every parked connection and waits for their watches to end;
  // what is parked afterwards is closed at once. It blocks: not from the
  // thread the watches run on.
  void stop();

 private:
  struct Handover;
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<net::Conn> conn;
    std::shared_ptr<Handover> handover;
  };
  static base::Task<void> watch(std::weak_ptr<IdlePool> pool, std::string addr, Entry entry);
  // Removes the entry if it is still parked; true when it was.
  bool remove(const std::string& addr, std::uint64_t id);

  const base::Duration idleTimeout_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Entry>> idle_;
  std::size_t parked_ = 0;
  std::uint64_t nextID_ = 0;
  base::TaskGroup watches_;
};

}  // namespace http
