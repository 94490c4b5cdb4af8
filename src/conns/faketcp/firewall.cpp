/*
 * Builds iptables or ip6tables argument lists for rules that drop outgoing TCP with TTL or hop
 * limit 1, runs them either as a task or blocking, and turns a failed run into an Error. Rule
 * matches get the process-wide comment and the DROP target appended. The add and delete prefixes
 * supply the table, the chain and a five-second wait for the filter's lock.
 */
#include "conns/faketcp/firewall.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/program.h"
#include "base/random.h"

namespace faketcp {

namespace asio = boost::asio;
using base::Error;
using base::Task;

namespace {

std::vector<std::string> addCommand(const std::vector<std::string>& args) {
  // Insertion at position 1 puts the rule at the chain's head. The delete below takes no position,
  // so it removes the first rule whose arguments match exactly.
  std::vector<std::string> all{"-w", "5", "-t", "filter", "-I", "OUTPUT", "1"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::vector<std::string> deleteCommand(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-w", "5", "-t", "filter", "-D", "OUTPUT"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// The first line the command wrote to its standard error, which says what
// went wrong (what follows is a hint at its help).
std::string firstLine(const std::string& text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  auto end = text.find_first_of("\r\n", start);
  if (end == std::string::npos) end = text.size();
  // Trailing blanks before the line break are trimmed. For "  bad rule  \nTry", start is 2 and end
  // is 12, the last non-blank is at 9, and the result is "bad rule".
  return text.substr(start, text.find_last_not_of(" \t", end - 1) + 1 - start);
}

Error commandError(const std::string& command, const base::Result<base::ProgramResult>& r) {
  // A failure to run or wait for the program passes through unchanged, and a clean exit gives an
  // empty Error, meaning success.
  if (!r) return r.error();
  std::string what;
  if (r->termSignal != 0) {
    what = fmt::format("{} ended by signal {}", command, r->termSignal);
  } else if (r->exitStatus != 0) {
    what = fmt::format("{} exited with status {}", command, r->exitStatus);
  } else {
    return {};
  }
  if (const auto message = firstLine(r->errors); !message.empty()) what += ": " + message;
  return Error::New(std::move(what));
}

std::string newRuleComment() {
  std::array<std::uint8_t, 4> run{};
  // If getrandom fills fewer bytes, the process's own random source fills the run tag instead.
  if (::getrandom(run.data(), run.size(), 0) != static_cast<ssize_t>(run.size())) processRandomSource().fill(run);
  std::string text = "velmoric pid " + std::to_string(::getpid()) + " run ";
  for (const auto b : run) {
    // Each byte becomes two lowercase hex digits, high nibble first. For example, 0x5f gives "5f",
    // so four bytes give eight characters.
    text += "0123456789abcdef"[b >> 4];
    text += "0123456789abcdef"[b & 0xf];
  }
  return text;
}

// Before "-j DROP", where listings show the matches.
std::vector<std::string> withComment(std::vector<std::string> r) {
  r.insert(r.end(), {"-m", "comment", "--comment", ruleComment(), "-j", "DROP"});
  return r;
}

}  // namespace

const std::string& ruleComment() {
  // This is built once on first use and shared, so every rule this process adds or deletes carries
  // the same comment.
  static const std::string comment = newRuleComment();
  return comment;
}

std::vector<std::string> clientRule(bool ipv6, const asio::ip::address& server, std::uint16_t port) {
  std::vector<std::string> r = ipv6 ? std::vector<std::string>{"-m", "hl", "--hl-eq", "1"}
                                    : std::vector<std::string>{"-m", "ttl", "--ttl-eq", "1"};
  // The plain text form, without an IPv6 zone, which the commands refuse.
  const std::string ip =
      server.is_v6() ? asio::ip::address_v6(server.to_v6().to_bytes()).to_string() : server.to_string();
  r.insert(r.end(), {"-p", "tcp", "-d", ip, "--dport", std::to_string(port)});
  return withComment(std::move(r));
}

std::vector<std::string> serverRule(bool ipv6, std::uint16_t port) {
  std::vector<std::string> r = ipv6 ? std::vector<std::string>{"-m", "hl", "--hl-eq", "1"}
                                    : std::vector<std::string>{"-m", "ttl", "--ttl-eq", "1"};
  r.insert(r.end(), {"-p", "tcp", "--sport", std::to_string(port)});
  return withComment(std::move(r));
}

std::string ruleText(const Rule& rule) {
  std::string t = rule.command + " -t filter OUTPUT";
  // An argument containing a space, such as the comment, is quoted so the record shows it as one
  // argument.
  for (const auto& a : rule.args) t += a.find(' ') == std::string::npos ? " " + a : " \"" + a + "\"";
  return t;
}

Task<Error> addRule(Rule rule) {
  auto r = co_await base::runProgram(rule.command, addCommand(rule.args), ruleCommandLimit);
  co_return commandError(rule.command, r);
}

Task<Error> deleteRule(Rule rule) {
  auto r = co_await base::runProgram(rule.command, deleteCommand(rule.args), ruleCommandLimit);
  co_return commandError(rule.command, r);
}

Error deleteRuleBlocking(const Rule& rule, base::Duration limit) {
  // The time limit is the smaller of the caller's remaining budget and ruleCommandLimit.
  return commandError(rule.command, base::runProgramBlocking(rule.command, deleteCommand(rule.args),
                                                             std::min(limit, base::Duration(ruleCommandLimit))));
}

}  // namespace faketcp
