// The rule-file line grammar: action, condition type, value, an optional
// protocol/port field and, for hijack, the target last.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "acl/rules.h"
#include "base/result.h"

namespace acl {

// Service names a protocol/port field may be written as ("https" is
// "*/443"); letter case counts.
const std::map<std::string, std::string, std::less<>>& servicePortMap();

// A protocol/port field: a service name, "*", or protocol/port where each
// side is "*" or a value ("tcp", "udp"; 0 to 65535, 0 meaning any port).
base::Result<std::pair<Protocol, std::uint16_t>> parseProtocolPort(std::string_view field);

// The condition fields (type, then its arguments) to a condition.
base::Result<std::shared_ptr<const Matcher>> condsToMatcher(std::span<const std::string_view> fields);

// One trimmed rule line that is neither empty nor a comment.
base::Result<Entry> parseEntry(std::string_view line);

}  // namespace acl
