// The nine persistent settings and where their values come from: a flag given
// on the command line, else the key in upper case as an environment variable,
// else the key's bound variables in order, else the flag's default. An empty
// variable counts as unset.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cmd {

enum class SettingKind { text, unsignedInt, boolean };

struct SettingDef {
  std::string key;
  char shortName;  // 0 for none
  SettingKind kind;
  std::string defaultValue;
  std::string help;
  std::vector<std::string> vars;
};

// In declaration order.
const std::vector<SettingDef>& settingDefs();

// Conversions of variable texts: base prefixes 0x, 0o, 0b and a leading 0 are
// understood; anything else, negative numbers included, gives 0.
std::uint64_t parseUintLoose(std::string_view text);
// The boolean words "1", "t", "T", "TRUE", "true", "True" and their false
// counterparts; nullopt for anything else.
std::optional<bool> parseBool(std::string_view text);
// Strict form used for flag values: nullopt when the text is no number.
std::optional<std::uint64_t> parseUint(std::string_view text);

class Settings {
 public:
  // Returns the variable's value, or nullopt when it is not set.
  using Environment = std::function<std::optional<std::string>(const std::string&)>;
  static std::optional<std::string> processEnvironment(const std::string& name);

  explicit Settings(Environment env = processEnvironment);

  // Records a value given on the command line.
  void setFlag(const std::string& key, std::string value);

  std::string text(const std::string& key) const;
  std::uint64_t unsignedInt(const std::string& key) const;
  bool boolean(const std::string& key) const;

 private:
  // The resolved text and whether it came from a flag (already checked) or
  // the default, rather than from a variable.
  std::pair<std::string, bool> resolve(const std::string& key) const;

  Environment env_;
  std::map<std::string, std::string, std::less<>> flags_;
};

// The process-wide settings store: filled while the command line is parsed,
// read-only afterwards.
Settings& processSettings();

}  // namespace cmd
