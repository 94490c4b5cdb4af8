// The one route decision of every proxied request, TCP or UDP, on the client
// and on the server: what access control says about a destination and where
// the request goes because of it.
//
// The rules' verdict alone does not say where to connect: a direct request
// needs the destination's address, a hijacked one the address of the rule's
// argument, and whether a lookup failure ends the request depends on the
// end. The two ends differ only in the policy of RouterOptions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "acl/engine.h"
#include "acl/rules.h"
#include "base/error.h"
#include "base/task.h"
#include "net/addr.h"

namespace acl {

// The rules' answer for one destination: the engine's call, or a stand-in.
using MatchFunc = std::function<base::Task<MatchResult>(std::string host, std::uint16_t port, bool isUDP)>;

// The engine's call; the engine is kept alive by the function.
MatchFunc matchWith(std::shared_ptr<const Engine> engine);

// One host looked up: its address (none when the lookup failed), whether it
// was a name, and the lookup's error.
struct Lookup {
  std::optional<net::IPAddr> addr;
  bool isDomain = false;
  base::Error err;
};

using LookupFunc = std::function<base::Task<Lookup>(std::string host)>;

// Why a request cannot go where its verdict says.
enum class Refusal : std::uint8_t {
  none = 0,
  unresolved,        // the destination has no address to connect to
  blocked,           // a block rule matched
  unknownAction,     // the verdict is none of the four actions
  hijackUnresolved,  // the hijack target has no address to connect to
  unspecified,       // the destination is the unspecified address (0.0.0.0, ::)
};

// The error of an unspecified destination.
const base::Error& errUnspecifiedDestination();

struct Verdict {
  Action action = Action::proxy;
  std::string arg;  // the matching rule's argument, for the records
  // Where a direct, hijacked or (on the server) proxied request connects:
  // the name to hand to an outbound proxy ("" for an IP literal), the
  // address (none only for a name left to that proxy) and the port, which is
  // always the requested one.
  std::string host;
  std::optional<net::IPAddr> addr;
  std::uint16_t port = 0;
  Refusal refusal = Refusal::none;
  base::Error err;  // set with every refusal

  bool refused() const { return refusal != Refusal::none; }
};

struct RouterOptions {
  MatchFunc match;  // none: withoutRules for every destination
  // The verdict without rules. direct looks the destination up with lookup;
  // proxy resolves nothing.
  Action withoutRules = Action::proxy;
  // Looks up hijack targets, and the destination when there are no rules and
  // the verdict is direct.
  LookupFunc lookup;
  // A name that did not resolve is passed on by name (an outbound SOCKS5
  // server resolves it) instead of being refused.
  bool passUnresolvedNames = false;
  // A destination without an address is refused whatever the verdict (the
  // server connects itself for direct and proxy alike); otherwise only a
  // direct verdict needs one.
  bool refuseUnresolved = false;
  base::Error blocked;    // the error of a block verdict
  base::Error noAddress;  // a direct verdict with neither an address nor an error
};

class Router {
 public:
  Router() = default;  // no rules: everything through the tunnel
  explicit Router(RouterOptions options) : options_(std::move(options)) {}

  // May run on any thread at the same time as other calls.
  base::Task<Verdict> route(std::string host, std::uint16_t port, Protocol protocol) const;

  bool hasRules() const { return static_cast<bool>(options_.match); }

 private:
  RouterOptions options_;
};

}  // namespace acl
