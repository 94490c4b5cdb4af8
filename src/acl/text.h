// Unicode-aware text helpers for the rule file: its words compare without
// regard to letter case, and any Unicode white space separates fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace acl {

// s without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
// s split at runs of Unicode white space; no empty fields.
std::vector<std::string_view> splitFields(std::string_view s);
// Unicode case mapping of UTF-8 text; invalid bytes become U+FFFD.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// A name as the rules compare it: with its ASCII letters in lower case, and
// without the one final dot of a fully qualified name ("Example.COM." is
// example.com), which is how every resolver takes it. Resolvers fold no
// other letters (RFC 4343): a name with the KELVIN SIGN is not one with a
// k, and looks up another address.
std::string ruleName(std::string_view name);

}  // namespace acl
