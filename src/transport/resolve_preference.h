// Address-family preference for name resolution.
#pragma once

#include <string_view>

#include "base/result.h"
#include "base/task.h"
#include "base/task_group.h"
#include "net/addr.h"
#include "transport/errors.h"

namespace transport {

enum class ResolvePreference : int {
  system = 0,
  ipv4Only = 1,
  ipv6Only = 2,
  ipv4First = 3,
  ipv6First = 4,
};

// "4", "6", "46" or "64"; anything else is "invalid preference: %s".
base::Result<ResolvePreference> ResolvePreferenceFromString(std::string_view s);

inline const base::Error& errNoIPv4Address() noexcept { return errorOf(Errc::noIPv4Address); }
inline const base::Error& errNoIPv6Address() noexcept { return errorOf(Errc::noIPv6Address); }
inline const base::Error& errNoAddress() noexcept { return errorOf(Errc::noAddress); }

inline constexpr base::Duration resolveDeadline = std::chrono::seconds(8);

// Resolves a bare host (name or IP literal, optionally with "%zone") through
// processResolver() to one address. With a preference set the lookup has a
// deadline (8 seconds unless a test passes another). Given lookups, a lookup
// the deadline abandons finishes as a task of that group, so that its
// owner's stop() ends it, and the time-out comes at the deadline. Without a
// group the deadline cancels the lookup in place: the time-out comes once
// the lookup has ended, at once for a resolver that heeds cancellation, and
// only at the end of its own time-outs for the system's.
base::Task<base::Result<net::IPAddr>> resolveIPAddrWithPreference(std::string host, ResolvePreference pref,
                                                                  base::TaskGroup* lookups = nullptr,
                                                                  base::Duration deadline = resolveDeadline);

}  // namespace transport
