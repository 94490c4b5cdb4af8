/*
 * Tests how Settings resolves a key from a flag, environment variables and a built-in default, how
 * it converts values to unsigned integers and booleans, and how fakeFlags rewrites argument lists.
 * Each Settings is built from a lookup function over a fixed map, so no test reads the real
 * process environment. Resolution cases set a flag only when the case carries one, then read the
 * key back as text.
 */
#include "cmd/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "cmd/app.h"

namespace cmd {
namespace {

// The lambda holds its own copy of the map, so the Settings it returns stays valid after the
// caller's map is gone; a name missing from the map reads as unset.
Settings withEnv(std::map<std::string, std::string> env) {
  return Settings([env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Settings, ResolutionOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> flag;
    std::string key;
    std::string want;
  };
  // The cases pin this order: a set flag (even an empty one), then the key upper-cased with its
  // hyphens kept, then each bound variable in turn, then the default. An environment value that is
  // empty counts as unset. "license" has no bound variables, so only LICENSE can change its
  // default of "false".
  const Case cases[] = {
      {"default", {}, std::nullopt, "config", "./config.json"},
      {"upper-case key beats bound variable", {{"CONFIG", "a"}, {"VELMORIC_CONFIG", "b"}}, std::nullopt, "config", "a"},
      {"empty upper-case key is unset", {{"CONFIG", ""}, {"VELMORIC_CONFIG", "b"}}, std::nullopt, "config", "b"},
      {"flag beats every variable", {{"CONFIG", "a"}, {"VELMORIC_CONFIG", "b"}}, "c", "config", "c"},
      {"empty flag still counts", {{"CONFIG", "a"}}, "", "config", ""},
      {"hyphens kept in the variable name",
       {{"LOG-LEVEL", "warn"}, {"LOG_LEVEL", "info"}},
       std::nullopt,
       "log-level",
       "warn"},
      {"first bound variable",
       {{"VELMORIC_LOG_LEVEL", "info"}, {"LOGGING_LEVEL", "error"}},
       std::nullopt,
       "log-level",
       "info"},
      {"second bound variable when the first is empty",
       {{"VELMORIC_LOG_LEVEL", ""}, {"LOGGING_LEVEL", "error"}},
       std::nullopt,
       "log-level",
       "error"},
      {"all empty gives the default",
       {{"LOG-LEVEL", ""}, {"VELMORIC_LOG_LEVEL", ""}, {"LOGGING_LEVEL", ""}},
       std::nullopt,
       "log-level",
       "debug"},
      {"timestamp fallback name", {{"LOGGING_TIMESTAMP_FORMAT", "15:04"}}, std::nullopt, "log-timestamp", "15:04"},
      {"format fallback name", {{"LOGGING_FORMATTER", "json"}}, std::nullopt, "log-format", "json"},
      {"licence has no bound variables", {{"VELMORIC_LICENSE", "1"}}, std::nullopt, "license", "false"},
      {"licence from its upper-case key", {{"LICENSE", "1"}}, std::nullopt, "license", "1"},
  };
  for (const auto& c : cases) {
    Settings s = withEnv(c.env);
    // A flag is applied only when the case has one; an empty optional means no flag, which differs
    // from an empty string.
    if (c.flag) s.setFlag(c.key, *c.flag);
    EXPECT_EQ(s.text(c.key), c.want) << c.name;
  }
}

TEST(Settings, VariableConversions) {
  struct Case {
    const char* var;
    const char* value;
    std::uint64_t wantMask;
  };
  // Decimal, 0x, a leading 0, 0o and 0b all read 24; text that is not a number, or a negative one,
  // reads 0. LOGGING_IPV4_MASK is accepted as a fallback name.
  const Case masks[] = {
      {"VELMORIC_LOG_IPV4_MASK", "24", 24},      {"VELMORIC_LOG_IPV4_MASK", "0x18", 24},
      {"VELMORIC_LOG_IPV4_MASK", "030", 24},     {"VELMORIC_LOG_IPV4_MASK", "0o30", 24},
      {"VELMORIC_LOG_IPV4_MASK", "0b11000", 24}, {"VELMORIC_LOG_IPV4_MASK", "word", 0},
      {"VELMORIC_LOG_IPV4_MASK", "-8", 0},       {"LOGGING_IPV4_MASK", "16", 16},
  };
  for (const auto& c : masks) {
    EXPECT_EQ(withEnv({{c.var, c.value}}).unsignedInt("log-ipv4-mask"), c.wantMask) << c.var << "=" << c.value;
  }
  struct BoolCase {
    const char* value;
    bool want;
  };
  // Only these six spellings count as true; any other value, mixed case such as "tRuE" included,
  // reads false. Both variable names are tried for "no-check", and an empty environment gives
  // false.
  const BoolCase bools[] = {{"1", true},    {"t", true},      {"T", true},     {"TRUE", true},
                            {"true", true}, {"True", true},   {"yes", false},  {"0", false},
                            {"f", false},   {"False", false}, {"tRuE", false}, {"on", false}};
  for (const auto& c : bools) {
    EXPECT_EQ(withEnv({{"VELMORIC_NO_CHECK", c.value}}).boolean("no-check"), c.want) << c.value;
    EXPECT_EQ(withEnv({{"VELMORIC_NO_CHECK_UPDATE", c.value}}).boolean("no-check"), c.want) << c.value;
  }
  EXPECT_FALSE(withEnv({}).boolean("no-check"));
}

TEST(FakeFlags, SingleHyphenLongFlagsGetASecondHyphen) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // Multi-letter single-hyphen words gain a hyphen, even after "--" and in the first position.
  // Single letters, and words such as -x1 and -1ab, stay as they are.
  const Case cases[] = {
      {{"velmoric", "-config", "a.json", "server"}, {"velmoric", "--config", "a.json", "server"}},
      {{"velmoric", "-log-level=info"}, {"velmoric", "--log-level=info"}},
      {{"velmoric", "-c", "a.json", "-h", "-v"}, {"velmoric", "-c", "a.json", "-h", "-v"}},
      {{"velmoric", "--config", "-x1", "-1ab"}, {"velmoric", "--config", "-x1", "-1ab"}},
      {{"velmoric", "--", "-abc"}, {"velmoric", "--", "--abc"}},
      {{"-program"}, {"--program"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fakeFlags(c.in), c.want);
}

}  // namespace
}  // namespace cmd
