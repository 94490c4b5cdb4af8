// The two collaborators of the server that are still being written
// elsewhere: the access-control engine and the client transport. The server
// uses only what is declared here, under the names the real ones carry, so
// moving to them is a matter of aliases.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "net/addr.h"
#include "net/stream.h"
#include "net/udp_conn.h"
#include "transport/resolve_preference.h"

namespace socks5 {

enum class Action : std::uint8_t {
  direct = 0,  // connect itself, with the address the engine resolved
  proxy = 1,   // through the tunnel
  block = 2,
  hijack = 3,  // connect to the rule's argument instead, keeping the port
};

struct MatchResult {
  Action action = Action::proxy;
  std::string arg;
  bool isDomain = false;
  std::optional<net::IPAddr> addr;
  base::Error err;  // the resolver's error; the verdict stands regardless
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Task<MatchResult> ResolveAndMatch(std::string host, std::uint16_t port, bool isUDP) const = 0;
};

// Direct connections and sockets of the client.
class DirectTransport {
 public:
  base::Duration dialTimeout = std::chrono::seconds(8);
  transport::ResolvePreference resolvePreference = transport::ResolvePreference::system;

  base::Task<base::Result<std::shared_ptr<net::Conn>>> DialTCP(net::Endpoint addr) const;
  // A UDP socket on the wildcard address with a system-chosen port.
  base::Task<base::Result<std::shared_ptr<net::UdpConn>>> ListenUDP() const;
};

}  // namespace socks5
