/*
 * Defines the nine setting definitions, the text-to-number and text-to-boolean conversions, and
 * the Settings store that turns a key into text. Settings::resolve first looks for a value given
 * by setFlag. It then asks the injected environment function for the upper-cased key and then the
 * definition's bound variables, and finally falls back to the default. The typed getters convert
 * that text, so a bad value gives 0 or false instead of an error.
 */
#include "cmd/settings.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "cmd/build_info.h"

namespace cmd {

// Built once on the first call; resolve scans this table for every lookup.
const std::vector<SettingDef>& settingDefs() {
  static const std::vector<SettingDef> defs{
      {"config", 'c', SettingKind::text, "./config.json", "config file", {"VELMORIC_CONFIG"}},
      {"mmdb-url", 0, SettingKind::text, std::string(defaultMMDBURL), "mmdb download url", {"VELMORIC_MMDB_URL"}},
      {"log-level", 0, SettingKind::text, "debug", "log level", {"VELMORIC_LOG_LEVEL", "LOGGING_LEVEL"}},
      {"log-timestamp",
       0,
       SettingKind::text,
       "2006-01-02T15:04:05Z07:00",
       "log timestamp format",
       {"VELMORIC_LOG_TIMESTAMP", "LOGGING_TIMESTAMP_FORMAT"}},
      {"log-format",
       0,
       SettingKind::text,
       "txt",
       "log output format (txt/json)",
       {"VELMORIC_LOG_FORMAT", "LOGGING_FORMATTER"}},
      {"log-ipv4-mask",
       0,
       SettingKind::unsignedInt,
       "0",
       "mask IPv4 addresses in log using a CIDR mask",
       {"VELMORIC_LOG_IPV4_MASK", "LOGGING_IPV4_MASK"}},
      {"log-ipv6-mask",
       0,
       SettingKind::unsignedInt,
       "0",
       "mask IPv6 addresses in log using a CIDR mask",
       {"VELMORIC_LOG_IPV6_MASK", "LOGGING_IPV6_MASK"}},
      {"no-check",
       0,
       SettingKind::boolean,
       "false",
       "disable update check",
       {"VELMORIC_NO_CHECK", "VELMORIC_NO_CHECK_UPDATE"}},
      {"license", 0, SettingKind::boolean, "false", "show license and exit", {}},
  };
  return defs;
}

// A prefix picks the base: "0x1F" is read as hex "1F" (31), and "010" as octal "10" (8). A lone
// "0" is decimal, because the leading-zero branch needs two characters. A bare "0x" falls into
// that branch and leaves "x", which fails.
std::optional<std::uint64_t> parseUint(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // An empty text, or a sign after the prefix such as "0x-1", is refused.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be consumed, so "12ab" fails, and a value beyond 64 bits fails with
  // out-of-range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::uint64_t parseUintLoose(std::string_view text) { return parseUint(text).value_or(0); }

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<std::string> Settings::processEnvironment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Settings::Settings(Environment env) : env_(std::move(env)) {}

void Settings::setFlag(const std::string& key, std::string value) { flags_[key] = std::move(value); }

// The loop does not stop at a match, so with repeated keys the last definition would win.
std::pair<std::string, bool> Settings::resolve(const std::string& key) const {
  const SettingDef* def = nullptr;
  for (const auto& d : settingDefs()) {
    if (d.key == key) def = &d;
  }
  // An unknown key throws even when a flag was recorded under it.
  if (!def) throw std::logic_error("unknown setting " + key);
  // A flag wins even when its value is empty, unlike a variable.
  if (auto it = flags_.find(key); it != flags_.end()) return {it->second, true};
  std::vector<std::string> names;
  std::string upper = key;
  // Only ASCII letters change, so "log-level" is looked up as "LOG-LEVEL", hyphen kept.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  names.push_back(upper);
  names.insert(names.end(), def->vars.begin(), def->vars.end());
  for (const auto& name : names) {
    auto v = env_(name);
    if (v && !v->empty()) return {*v, false};
  }
  // The default is reported as true alongside flags, meaning not taken from a variable.
  return {def->defaultValue, true};
}

std::string Settings::text(const std::string& key) const { return resolve(key).first; }

std::uint64_t Settings::unsignedInt(const std::string& key) const { return parseUintLoose(resolve(key).first); }

// Any word outside the accepted set, such as "yes", reads as false.
bool Settings::boolean(const std::string& key) const { return parseBool(resolve(key).first).value_or(false); }

// A function-local static, created on the first call and reading the real process environment.
Settings& processSettings() {
  static Settings settings;
  return settings;
}

}  // namespace cmd
