#include "conns/faketcp/firewall.h"

#include <algorithm>

#include "base/program.h"

namespace faketcp {

namespace asio = boost::asio;
using base::Error;
using base::Task;

namespace {

std::vector<std::string> commandLine(const char* op, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-w", "5", "-t", "filter", op, "OUTPUT"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

Error commandError(const std::string& command, const base::Result<base::ProgramResult>& r) {
  if (!r) return r.error();
  if (r->termSignal != 0) return Error::Format("{} ended by signal {}", command, r->termSignal);
  if (r->exitStatus != 0) return Error::Format("{} exited with status {}", command, r->exitStatus);
  return {};
}

}  // namespace

std::vector<std::string> clientRule(bool ipv6, const asio::ip::address& server, std::uint16_t port) {
  std::vector<std::string> r = ipv6 ? std::vector<std::string>{"-m", "hl", "--hl-eq", "1"}
                                    : std::vector<std::string>{"-m", "ttl", "--ttl-eq", "1"};
  // The plain text form, without an IPv6 zone, which the commands refuse.
  const std::string ip =
      server.is_v6() ? asio::ip::address_v6(server.to_v6().to_bytes()).to_string() : server.to_string();
  r.insert(r.end(), {"-p", "tcp", "-d", ip, "--dport", std::to_string(port), "-j", "DROP"});
  return r;
}

std::vector<std::string> serverRule(bool ipv6, std::uint16_t port) {
  std::vector<std::string> r = ipv6 ? std::vector<std::string>{"-m", "hl", "--hl-eq", "1"}
                                    : std::vector<std::string>{"-m", "ttl", "--ttl-eq", "1"};
  r.insert(r.end(), {"-p", "tcp", "--sport", std::to_string(port), "-j", "DROP"});
  return r;
}

std::string ruleText(const Rule& rule) {
  std::string t = rule.command + " -t filter OUTPUT";
  for (const auto& a : rule.args) t += " " + a;
  return t;
}

Task<Error> appendRule(Rule rule) {
  auto r = co_await base::runProgram(rule.command, commandLine("-A", rule.args), ruleCommandLimit);
  co_return commandError(rule.command, r);
}

Task<Error> deleteRule(Rule rule) {
  auto r = co_await base::runProgram(rule.command, commandLine("-D", rule.args), ruleCommandLimit);
  co_return commandError(rule.command, r);
}

Error deleteRuleBlocking(const Rule& rule, base::Duration limit) {
  return commandError(rule.command, base::runProgramBlocking(rule.command, commandLine("-D", rule.args),
                                                             std::min(limit, base::Duration(ruleCommandLimit))));
}

}  // namespace faketcp
