// The packet-filter rules that drop the kernel connection's own segments
// (those with TTL or hop limit 1) in chain OUTPUT of table filter. The
// iptables and ip6tables commands are run directly, without a shell, and wait
// for the packet filter's lock.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"

namespace faketcp {

struct InstalledRule {
  std::string command;  // "iptables" or "ip6tables"
  std::vector<std::string> args;
};

// The rule arguments: the client's name the server's address and port, the
// server's only its listening port.
std::vector<std::string> clientRule(bool ipv6, const boost::asio::ip::address& server, std::uint16_t port);
std::vector<std::string> serverRule(bool ipv6, std::uint16_t port);

// Appends the rule unless it is already there. Returns it only when this call
// appended it, so that a rule found in place is never deleted by us; every
// failure (no command, no privilege, a rule the family cannot take) returns
// none.
base::Task<std::optional<InstalledRule>> installRule(std::string command, std::vector<std::string> args);

// Deletes a rule that installRule appended, waiting for the command to end on
// the calling thread; failures are ignored.
void removeRule(const InstalledRule& rule);

}  // namespace faketcp
