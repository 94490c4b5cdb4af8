// The server's kernel connections that the layer above has not taken for a
// client's yet, overall and per source address. Each holds a descriptor and
// kernel buffers before it has shown it belongs to a client, and sending
// data on it shows nothing, so their number is capped. At a cap the one that
// has waited longest makes room for the newcomer: a real client's
// connection proves itself within a few round trips of its handshake, so
// idle connections cannot keep the clients that share their address (one
// NAT) out. Not thread-safe: the owning connection's executor serialises it.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace faketcp {

class SilentConns {
 public:
  SilentConns(std::size_t overall, std::size_t perAddr) : overall_(overall), perAddr_(perAddr) {}

  // Counts the connection of the flow key, from addr; one already counted
  // under that key starts over. The key of the connection that makes room,
  // when a cap is reached.
  std::optional<std::string> admit(const std::string& key, const boost::asio::ip::address& addr);
  // The connection has proved itself, or has gone.
  void leave(const std::string& key);
  // The key of the one that has waited longest, if any.
  std::optional<std::string> oldest() const;
  std::size_t size() const { return byKey_.size(); }

 private:
  struct Waiting {
    std::string key;
    boost::asio::ip::address addr;
  };

  void erase(std::map<std::uint64_t, Waiting>::iterator it);

  const std::size_t overall_, perAddr_;
  std::uint64_t nextID_ = 0;
  std::map<std::uint64_t, Waiting> byAge_;  // ids count up
  std::unordered_map<std::string, std::uint64_t> byKey_;
  std::map<boost::asio::ip::address, std::size_t> byAddr_;
};

}  // namespace faketcp
