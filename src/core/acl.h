// What the server core needs of the access-control engine. The engine proper
// lives in its own module; an adapter presents it through this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "net/addr.h"

namespace core {

// The engine's one-byte verdict; values outside the four are possible on the
// wire of the interface and are treated as errors.
enum class AclAction : std::uint8_t { direct = 0, proxy = 1, block = 2, hijack = 3 };

struct MatchResult {
  AclAction action = AclAction::direct;
  std::string arg;  // the rule's argument (the hijack target)
  bool isDomain = false;
  std::optional<net::IPAddr> addr;  // none when resolution failed
  base::Error err;                  // the resolver's error; the verdict is valid anyway
};

class AclEngine {
 public:
  virtual ~AclEngine() = default;
  virtual base::Task<MatchResult> ResolveAndMatch(std::string host, std::uint16_t port, bool udp) = 0;
};

}  // namespace core
