/*
 * Builds two throwaway network namespaces joined by a veth pair by running ip commands in order;
 * ok reports whether every command succeeded. Diversions append iptables and ip6tables rules to
 * PREROUTING in the proxy's namespace. TPROXY rules set mark 1, which the policy rules send to
 * table 100, where every address is local. Waits poll ss in the proxy's namespace every 50 ms
 * under a fixed bound. Application sockets are created while the thread is in the application's
 * namespace, so they belong to it, and their time-outs bound every blocking call on them.
 */
#include "diverted_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "program.h"

namespace testing_support {

namespace {

// A six-digit random tag keeps the namespace names of tests running at the same time apart while
// keeping the names short, e.g. "tpa123456".
std::string randomSuffix() {
  std::random_device rd;
  return std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(rd));
}

bool all(const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& c : cmds) {
    // Stops at the first failing command, so later steps never run on a half-built network.
    if (!runProgram(c)) return false;
  }
  return true;
}

}  // namespace

DivertedNetwork::DivertedNetwork() {
  const std::string tag = randomSuffix();
  app_ = "tpa" + tag;
  proxy_ = "tpp" + tag;
  const std::string a = app_, p = proxy_;
  // Order matters: both namespaces exist before the veth is created across them, and the links are
  // up before default routes via the peer are added. The IPv6 addresses use nodad so they are
  // usable at once, without waiting for duplicate address detection.
  ok_ = all({
      {"ip", "netns", "add", a},
      {"ip", "netns", "add", p},
      {"ip", "-n", p, "link", "add", "vP", "type", "veth", "peer", "name", "vA", "netns", a},
      {"ip", "-n", p, "link", "set", "lo", "up"},
      {"ip", "-n", a, "link", "set", "lo", "up"},
      {"ip", "-n", p, "addr", "add", "192.0.2.1/24", "dev", "vP"},
      {"ip", "-n", a, "addr", "add", "192.0.2.2/24", "dev", "vA"},
      {"ip", "-n", p, "addr", "add", "fd7a:7470::1/64", "dev", "vP", "nodad"},
      {"ip", "-n", a, "addr", "add", "fd7a:7470::2/64", "dev", "vA", "nodad"},
      {"ip", "-n", p, "link", "set", "vP", "up"},
      {"ip", "-n", a, "link", "set", "vA", "up"},
      {"ip", "-n", a, "route", "add", "default", "via", "192.0.2.1"},
      {"ip", "-n", a, "-6", "route", "add", "default", "via", "fd7a:7470::1"},
      {"ip", "-n", p, "rule", "add", "fwmark", "1", "lookup", "100"},
      {"ip", "-n", p, "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"},
      {"ip", "-n", p, "-6", "rule", "add", "fwmark", "1", "lookup", "100"},
      {"ip", "-n", p, "-6", "route", "add", "local", "::/0", "dev", "lo", "table", "100"},
  });
}

DivertedNetwork::~DivertedNetwork() {
  // Removing a namespace removes its end of the veth pair, and so the pair.
  runProgram({"ip", "netns", "del", app_}, Output::discarded);
  runProgram({"ip", "netns", "del", proxy_}, Output::discarded);
}

bool DivertedNetwork::divert(const std::string& table, const std::string& proto, std::uint16_t dport, From from,
                             const std::vector<std::string>& target) const {
  // The same rule goes to both tools so that IPv4 and IPv6 are diverted alike; if iptables fails,
  // ip6tables is not run.
  for (const char* tool : {"iptables", "ip6tables"}) {
    std::vector<std::string> rule = {"ip", "netns", "exec", proxy_, tool, "-t", table, "-A", "PREROUTING"};
    // Without the interface match, the rule also takes packets that start in the proxy's own
    // namespace.
    if (from == From::app) rule.insert(rule.end(), {"-i", "vP"});
    rule.insert(rule.end(), {"-p", proto});
    // A dport of 0 leaves out the port match, so every port is diverted.
    if (dport != 0) rule.insert(rule.end(), {"--dport", std::to_string(dport)});
    rule.insert(rule.end(), target.begin(), target.end());
    if (!runProgram(rule)) return false;
  }
  return true;
}

bool DivertedNetwork::tproxy(const std::string& proto, std::uint16_t dport, std::uint16_t localPort, From from) const {
  // Mark 1 matches the fwmark rules added in the constructor, which send the diverted packets to
  // local table 100.
  return divert("mangle", proto, dport, from,
                {"-j", "TPROXY", "--on-port", std::to_string(localPort), "--tproxy-mark", "1"});
}

bool DivertedNetwork::redirect(std::uint16_t dport, std::uint16_t localPort, From from) const {
  return divert("nat", "tcp", dport, from, {"-j", "REDIRECT", "--to-ports", std::to_string(localPort)});
}

bool DivertedNetwork::addProxyAddress(const std::string& cidr) const {
  std::vector<std::string> cmd = {"ip", "-n", proxy_, "addr", "add", cidr, "dev", "lo"};
  // Only IPv6 addresses contain a colon; they get nodad so they can be used at once.
  if (cidr.find(':') != std::string::npos) cmd.push_back("nodad");
  return runProgram(cmd);
}

bool DivertedNetwork::removeProxyAddress(const std::string& cidr) const {
  return runProgram({"ip", "-n", proxy_, "addr", "del", cidr, "dev", "lo"});
}

bool DivertedNetwork::waitBound(const std::string& proto, std::uint16_t port) const {
  const std::string kind = proto == "tcp" ? "-t" : "-u";
  for (int i = 0; i < 400; ++i) {
    // ss prints one line per matching socket and no header, so any output means a socket is bound.
    // 400 tries 50 ms apart bound the wait to about 20 seconds plus the time the commands take.
    auto r = runShell("ip netns exec " + proxy_ + " ss -H -l -n " + kind + " sport = :" + std::to_string(port));
    if (r.status == 0 && !r.out.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool DivertedNetwork::waitAcceptQueue(std::uint16_t port, unsigned n) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // A listener's receive queue is its accept queue.
    auto r = runShell("ip netns exec " + proxy_ + " ss -H -l -n -t sport = :" + std::to_string(port));
    std::istringstream fields(r.out);
    std::string state;
    unsigned queued = 0;
    // For a listener, ss prints the state and then the receive queue, so "LISTEN 2 128 ..." reads
    // as 2 queued connections.
    if (r.status == 0 && fields >> state >> queued && queued >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

AppSocket DivertedNetwork::appSocket(int type, std::chrono::seconds limit) const {
  InNamespace in(app_);
  if (!in.entered) return AppSocket();
  AppSocket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  // One time-out for both receive and send; a limit of 0 means no time-out at all.
  const timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return s;
}

AppSocket DivertedNetwork::connectFromApp(const std::string& ip, std::uint16_t port, std::chrono::seconds limit) const {
  AppSocket s = appSocket(SOCK_STREAM, limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // The send time-out bounds connect too.
  if (!s.valid() || ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1 ||
      ::connect(s.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // Every failure gives an invalid socket, and the socket that was partly set up is closed as s
    // goes out of scope.
    return AppSocket();
  }
  return s;
}

ShellResult DivertedNetwork::inApp(const std::string& cmd, std::chrono::seconds limit) const {
  // The command is wrapped in double quotes, so a quote inside it would end the argument early.
  return runShell("ip netns exec " + app_ + " sh -c \"" + cmd + "\"", limit);
}

}  // namespace testing_support
