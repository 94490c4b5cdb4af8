// Access-control rules: verdicts, conditions and the request they test.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "geoip/reader.h"

namespace acl {

// What the caller does with a destination.
enum class Action : std::uint8_t {
  direct = 0,  // connect itself, with the address the engine resolved
  proxy = 1,   // send it through the tunnel
  block = 2,   // refuse it
  hijack = 3,  // connect to the rule's argument instead, keeping the port
};

enum class Protocol : std::uint8_t { any = 0, tcp = 1, udp = 2 };

// What a condition is tested against.
struct MatchRequest {
  std::optional<boost::asio::ip::address> ip;  // none when resolution failed
  // A name in lower case without the final dot of a fully qualified name;
  // "" for an IP literal.
  std::string domain;
  Protocol protocol = Protocol::tcp;
  std::uint16_t port = 0;
  const geoip::Reader* db = nullptr;
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(const MatchRequest& req) const = 0;
};

// The protocol and port limit every condition carries.
struct MatcherBase {
  Protocol protocol = Protocol::any;
  std::uint16_t port = 0;  // 0: any port

  bool matchProtocolPort(Protocol p, std::uint16_t port) const;
};

// An IP network. IPv4 networks (also those written as IPv4-mapped IPv6) are
// kept in their 4-byte form.
struct IPNet {
  std::array<std::uint8_t, 16> addr{};  // bits beyond the prefix are zero
  std::uint8_t size = 4;                // 4 or 16 bytes
  int prefix = 0;

  // The network of the given prefix around ip.
  static IPNet of(const boost::asio::ip::address& ip, int prefix);
  bool contains(const boost::asio::ip::address& ip) const;
};

struct AllMatcher final : Matcher, MatcherBase {
  bool Match(const MatchRequest& req) const override;
};

struct NetMatcher final : Matcher, MatcherBase {
  IPNet net;
  bool Match(const MatchRequest& req) const override;
};

struct DomainMatcher final : Matcher, MatcherBase {
  std::string domain;  // as ruleName gives it
  bool suffix = false;
  bool Match(const MatchRequest& req) const override;
};

struct CountryMatcher final : Matcher, MatcherBase {
  std::string country;  // upper case, as the database stores ISO codes
  bool Match(const MatchRequest& req) const override;
};

// One rule line.
struct Entry {
  Action action = Action::proxy;
  std::string actionArg;  // the hijack target; "" otherwise
  std::shared_ptr<const Matcher> matcher;
};

}  // namespace acl
