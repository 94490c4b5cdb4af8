// Destination connections of plain requests waiting to be used again, by
// request address. Each address keeps at most a few; with an idle time-out
// a connection left unused that long is closed (never with 0).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/task.h"
#include "net/stream.h"

namespace http {

class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  static constexpr std::size_t maxPerAddress = 2;

  explicit IdlePool(base::Duration idleTimeout) : idleTimeout_(idleTimeout) {}

  // The most recently parked connection to addr, or none.
  std::shared_ptr<net::Conn> take(const std::string& addr);
  // Parks conn; the idle timer runs on ex. A connection beyond the limit
  // for its address is closed instead.
  void put(const std::string& addr, std::shared_ptr<net::Conn> conn, boost::asio::any_io_executor ex);
  std::size_t size() const;
  // Closes every parked connection.
  void closeAll();

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<net::Conn> conn;
  };
  void expire(const std::string& addr, std::uint64_t id);

  const base::Duration idleTimeout_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Entry>> idle_;
  std::uint64_t nextID_ = 0;
};

}  // namespace http
