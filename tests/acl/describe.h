// One-line descriptions of parsed rules, for tables of expected entries.
#pragma once

#include <fmt/format.h>

#include <string>

#include "acl/engine.h"

namespace testing_support {

inline std::string describe(acl::Action a, std::string_view arg) {
  static const char* names[] = {"direct", "proxy", "block", "hijack"};
  std::string s = static_cast<unsigned>(a) < 4 ? names[static_cast<unsigned>(a)] : "?";
  if (!arg.empty()) s += fmt::format(" {}", arg);
  return s;
}

inline std::string describe(const acl::MatcherBase& m) {
  static const char* protos[] = {"*", "tcp", "udp"};
  // Gives "protocol/port"; for example, udp with port 53 gives "udp/53", and index 0 prints "*".
  return fmt::format("{}/{}", protos[static_cast<unsigned>(m.protocol)], m.port);
}

// "hijack 127.0.0.1|domain dns.example udp/53"
inline std::string describe(const acl::Entry& e) {
  std::string cond;
  const acl::Matcher* m = e.matcher.get();
  if (auto* a = dynamic_cast<const acl::AllMatcher*>(m)) {
    cond = "all " + describe(*a);
  } else if (auto* n = dynamic_cast<const acl::NetMatcher*>(m)) {
    boost::asio::ip::address ip;
    // A size of 4 means IPv4, built from the first four bytes of addr; any other size takes addr
    // as the IPv6 bytes.
    if (n->net.size == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy_n(n->net.addr.begin(), 4, b.begin());
      ip = boost::asio::ip::address_v4(b);
    } else {
      ip = boost::asio::ip::address_v6(n->net.addr);
    }
    cond = fmt::format("net {}/{} {}", acl::canonicalIPText(ip), n->net.prefix, describe(*n));
  } else if (auto* d = dynamic_cast<const acl::DomainMatcher*>(m)) {
    cond = fmt::format("{} {} {}", d->suffix ? "suffix" : "domain", d->domain, describe(*d));
  } else if (auto* c = dynamic_cast<const acl::CountryMatcher*>(m)) {
    cond = fmt::format("country {} {}", c->country, describe(*c));
  }
  // A matcher of none of these types leaves cond empty, giving "action|".
  return describe(e.action, e.actionArg) + "|" + cond;
}

}  // namespace testing_support
