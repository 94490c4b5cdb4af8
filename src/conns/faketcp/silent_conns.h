// The server's kernel connections that the layer above has not taken for a
// client's yet, overall and per source address. Each holds a descriptor and
// kernel buffers before it has shown it belongs to a client, and sending
// data on it shows nothing, so their number is capped. At the cap of one
// address, the one from that address that has waited longest makes room for
// the newcomer: a real client's connection proves itself within a few round
// trips of its handshake, so idle connections cannot keep the clients that
// share their address (one NAT) out. At the overall cap, and when room is
// needed for no newcomer in particular, the address that holds the most
// gives up the one that has waited longest: a crowd from many addresses then
// makes room from its own, not from a lone client still in its handshake.
// Not thread-safe: the owning connection's executor serialises it.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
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
  // The key of the one to close for room: from the address that holds the
  // most (of those, the one whose oldest has waited longest), the one that
  // has waited longest. None when none is counted.
  std::optional<std::string> victim() const;
  std::size_t size() const { return byKey_.size(); }

 private:
  struct Waiting {
    std::string key;
    boost::asio::ip::address addr;
  };

  void erase(std::uint64_t id);

  const std::size_t overall_, perAddr_;
  std::uint64_t nextID_ = 0;  // ids count up: a smaller one has waited longer
  std::map<std::uint64_t, Waiting> byID_;
  std::unordered_map<std::string, std::uint64_t> byKey_;
  std::map<boost::asio::ip::address, std::set<std::uint64_t>> byAddr_;  // never an empty set
};

}  // namespace faketcp
