/*
 * Turns the fields of one rule line into an Entry. parseEntry reads the action and, for hijack,
 * the trailing target. condsToMatcher picks the condition type and builds the matcher, and
 * parseProtocolPort reads the optional limit that every type shares. Action and type words ignore
 * case through toLower, while service names and protocol names must match exactly.
 */
#include "acl/parse.h"

#include <charconv>
#include <vector>

#include "acl/text.h"
#include "net/host_port.h"

namespace acl {

using base::Error;

const std::map<std::string, std::string, std::less<>>& servicePortMap() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"echo", "*/7"},    {"ftp-data", "*/20"}, {"ftp", "*/21"},     {"ssh", "*/22"},   {"telnet", "*/23"},
      {"domain", "*/53"}, {"dns", "*/53"},      {"http", "*/80"},    {"sftp", "*/115"}, {"ntp", "*/123"},
      {"https", "*/443"}, {"quic", "udp/443"},  {"socks", "*/1080"},
  };
  return m;
}

base::Result<std::pair<Protocol, std::uint16_t>> parseProtocolPort(std::string_view field) {
  // A service name is replaced by its protocol/port text before parsing, so "quic" reads as
  // "udp/443".
  if (auto it = servicePortMap().find(field); it != servicePortMap().end()) field = it->second;
  if (field.empty() || field == "*") return std::pair{Protocol::any, std::uint16_t{0}};
  auto slash = field.find('/');
  // Exactly one slash is allowed: "tcp" alone or "tcp/80/1" is rejected.
  if (slash == std::string_view::npos || field.find('/', slash + 1) != std::string_view::npos) {
    return Error::New("invalid protocol/port syntax");
  }
  auto protoText = field.substr(0, slash);
  auto portText = field.substr(slash + 1);
  Protocol proto;
  if (protoText == "*") {
    proto = Protocol::any;
  } else if (protoText == "tcp") {
    proto = Protocol::tcp;
  } else if (protoText == "udp") {
    proto = Protocol::udp;
  } else {
    return Error::New("invalid protocol");
  }
  if (portText == "*") return std::pair{proto, std::uint16_t{0}};
  std::uint16_t port = 0;
  // from_chars into a uint16 rejects signs, values above 65535 and trailing text; "tcp/0" gives
  // port 0, which matches any port.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size()) {
    return Error::New("invalid port");
  }
  return std::pair{proto, port};
}

namespace {

// Address/prefix-length with the address bits beyond the prefix cleared.
base::Result<IPNet> parseCIDR(std::string_view s) {
  auto bad = [&] { return Error::Format("invalid CIDR address: {}", s); };
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = net::parseIP(s.substr(0, slash));
  auto bitsText = s.substr(slash + 1);
  // At most three digits keeps bits below 1000 before the range check, so the sum cannot overflow.
  if (!ip || bitsText.empty() || bitsText.size() > 3) return bad();
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  if (bits > (ip->is_v4() ? 32 : 128)) return bad();
  return IPNet::of(*ip, bits);
}

// Creates a matcher of type M carrying the protocol/port limit.
template <class M>
std::shared_ptr<M> withLimit(std::pair<Protocol, std::uint16_t> pp) {
  auto m = std::make_shared<M>();
  m->protocol = pp.first;
  m->port = pp.second;
  return m;
}

}  // namespace

base::Result<std::shared_ptr<const Matcher>> condsToMatcher(std::span<const std::string_view> fields) {
  if (fields.empty()) return Error::New("no condition specified");
  const std::string_view typeText = fields[0];
  const std::string type = toLower(typeText);
  const auto args = fields.subspan(1);

  // all takes only an optional protocol/port field; every other type needs a value first, then the
  // optional field.
  if (type == "all") {
    if (args.size() > 1) return Error::Format("invalid number of arguments for all: {}, expected 0 or 1", args.size());
    std::pair<Protocol, std::uint16_t> pp{Protocol::any, 0};
    if (args.size() == 1) {
      auto r = parseProtocolPort(args[0]);
      if (!r) return r.error();
      pp = *r;
    }
    return std::shared_ptr<const Matcher>(withLimit<AllMatcher>(pp));
  }
  // The type is checked before the argument count, so an unknown type reports itself rather than a
  // count error.
  if (type != "ip" && type != "cidr" && type != "domain" && type != "domain-suffix" && type != "country") {
    return Error::Format("invalid condition type: {}", typeText);
  }
  if (args.empty() || args.size() > 2) {
    return Error::Format("invalid number of arguments for {}: {}, expected 1 or 2", type, args.size());
  }
  std::pair<Protocol, std::uint16_t> pp{Protocol::any, 0};
  if (args.size() == 2) {
    auto r = parseProtocolPort(args[1]);
    if (!r) return r.error();
    pp = *r;
  }
  const std::string_view value = args[0];
  if (type == "ip") {
    auto ip = net::parseIP(value);
    if (!ip) return Error::Format("invalid ip: {}", value);
    auto m = withLimit<NetMatcher>(pp);
    // An IPv4-mapped address becomes a 32-bit IPv4 network.
    m->net = IPNet::of(*ip, ip->is_v4() ? 32 : 128);
    return std::shared_ptr<const Matcher>(std::move(m));
  }
  if (type == "cidr") {
    auto net = parseCIDR(value);
    if (!net) return net.error();
    auto m = withLimit<NetMatcher>(pp);
    m->net = *net;
    return std::shared_ptr<const Matcher>(std::move(m));
  }
  if (type == "country") {
    auto m = withLimit<CountryMatcher>(pp);
    // Country codes are upper-cased to meet the database's ISO codes; "us" becomes "US".
    m->country = toUpper(value);
    return std::shared_ptr<const Matcher>(std::move(m));
  }
  // Only domain and domain-suffix reach here; ruleName normalises the name, so "Example.COM."
  // matches requests for example.com.
  auto m = withLimit<DomainMatcher>(pp);
  m->domain = ruleName(value);
  m->suffix = type == "domain-suffix";
  return std::shared_ptr<const Matcher>(std::move(m));
}

base::Result<Entry> parseEntry(std::string_view line) {
  auto fields = splitFields(line);
  if (fields.size() < 2) return Error::Format("expected at least 2 fields, got {}", fields.size());
  Entry e;
  std::span<const std::string_view> conds(fields);
  const std::string action = toLower(fields[0]);
  if (action == "direct") {
    e.action = Action::direct;
  } else if (action == "proxy") {
    e.action = Action::proxy;
  } else if (action == "block") {
    e.action = Action::block;
  } else if (action == "hijack") {
    if (fields.size() < 3) return Error::Format("hijack requires at least 3 fields, got {}", fields.size());
    e.action = Action::hijack;
    e.actionArg = std::string(fields.back());
    // The target is the last field and is cut off the condition fields: "hijack domain a.com
    // tcp/80 b.net" tests domain a.com tcp/80 and targets b.net.
    conds = conds.first(fields.size() - 1);
  } else {
    return Error::Format("invalid action {}", fields[0]);
  }
  // Field 0 is the action, so the conditions start at field 1.
  auto m = condsToMatcher(conds.subspan(1));
  if (!m) return m.error();
  e.matcher = std::move(*m);
  return e;
}

}  // namespace acl
