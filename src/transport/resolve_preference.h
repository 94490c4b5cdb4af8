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
// deadline (8 seconds unless a test passes another); a lookup the deadline
// abandons finishes as a task of lookups, which must then be given, so that
// its owner's stop() ends it.
base::Task<base::Result<net::IPAddr>> resolveIPAddrWithPreference(std::string host, ResolvePreference pref,
                                                                  base::TaskGroup* lookups = nullptr,
                                                                  base::Duration deadline = resolveDeadline);

}  // namespace transport
