// The packet-filter rules that drop the kernel connection's own segments
// (those with TTL or hop limit 1) in chain OUTPUT of table filter, at its
// head: an operator's rule that lets established connections through, a
// common first rule there, would otherwise let them out all the same. The
// iptables and ip6tables commands are run directly, without a shell, and
// never hold up the caller's event loop: each waits at most five seconds for
// the packet filter's lock, and one that still runs at ruleCommandLimit is
// killed.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"

namespace faketcp {

inline constexpr std::chrono::seconds ruleCommandLimit{10};

struct Rule {
  std::string command;  // "iptables" or "ip6tables"
  std::vector<std::string> args;
  friend auto operator<=>(const Rule&, const Rule&) = default;
};

// The rule arguments: the client's name the server's address and port, the
// server's only its listening port. Each carries ruleComment(), so that the
// delete, which removes the first rule that matches it exactly, removes this
// process's copy and never an identical one the operator or another process
// put in place (another process's copy, added later, comes first).
std::vector<std::string> clientRule(bool ipv6, const boost::asio::ip::address& server, std::uint16_t port);
std::vector<std::string> serverRule(bool ipv6, std::uint16_t port);

// "velmoric pid 1234 run 5f3a9c1e": names the process for the operator, and
// the random run tells apart two processes with one number (in two PID
// namespaces sharing a network namespace, or a process left rules behind).
const std::string& ruleComment();

// "iptables -t filter OUTPUT -m ttl ...", for records.
std::string ruleText(const Rule& rule);

// Each adds (at the head of the chain) or deletes one copy of the rule; the
// error says why not (no command, no privilege, a rule the family cannot
// take, the time limit), in the command's own words where it gave them.
base::Task<base::Error> addRule(Rule rule);
base::Task<base::Error> deleteRule(Rule rule);
// The same on a thread that may block (a process on its way out), at most
// limit.
base::Error deleteRuleBlocking(const Rule& rule, base::Duration limit);

}  // namespace faketcp
