#include "conns/faketcp/firewall.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/program.h"

namespace faketcp {

namespace asio = boost::asio;

namespace {

std::vector<std::string> commandLine(const char* op, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-w", "-t", "filter", op, "OUTPUT"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Exit status 0: the command did it (for -C: the rule is present).
base::Task<int> run(std::string command, std::vector<std::string> args) {
  auto r = co_await base::runProgram(std::move(command), std::move(args));
  if (!r) co_return -1;
  co_return r->exitStatus;
}

}  // namespace

std::vector<std::string> clientRule(bool ipv6, const asio::ip::address& server, std::uint16_t port) {
  std::vector<std::string> r = ipv6 ? std::vector<std::string>{"-m", "hl", "--hl-eq", "1"}
                                    : std::vector<std::string>{"-m", "ttl", "--ttl-eq", "1"};
  r.insert(r.end(), {"-p", "tcp", "-d", server.to_string(), "--dport", std::to_string(port), "-j", "DROP"});
  return r;
}

std::vector<std::string> serverRule(bool ipv6, std::uint16_t port) {
  std::vector<std::string> r = ipv6 ? std::vector<std::string>{"-m", "hl", "--hl-eq", "1"}
                                    : std::vector<std::string>{"-m", "ttl", "--ttl-eq", "1"};
  r.insert(r.end(), {"-p", "tcp", "--sport", std::to_string(port), "-j", "DROP"});
  return r;
}

base::Task<std::optional<InstalledRule>> installRule(std::string command, std::vector<std::string> args) {
  // -C ends with 1 when the rule is absent; any other status is a failure
  // (or a rule already present) and leaves the family alone.
  std::optional<InstalledRule> appended;
  const int present = co_await run(command, commandLine("-C", args));
  if (present != 1) co_return appended;
  const int added = co_await run(command, commandLine("-A", args));
  if (added == 0) appended = InstalledRule{command, args};
  co_return appended;
}

void removeRule(const InstalledRule& rule) {
  // Close is synchronous and the rule must be gone when it returns, so the
  // command runs on an event loop of its own on this thread.
  asio::io_context ioc;
  asio::co_spawn(ioc, run(rule.command, commandLine("-D", rule.args)), asio::detached);
  ioc.run();
}

}  // namespace faketcp
