#include "json5/json5.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <map>

namespace json5 {
namespace {

TEST(JSON5, ValidDocuments) {
  struct Case {
    const char* text;
    const char* want;  // the value as plain JSON
  };
  const Case cases[] = {
      {R"({"a": 1, "b": [true, false, null], "c": "x"})", R"({"a":1,"b":[true,false,null],"c":"x"})"},
      {"// leading comment\n{a: 1, /* inline */ b: 2,}\n// trailing", R"({"a":1,"b":2})"},
      {"[1, 2, 3,]", "[1,2,3]"},
      {"{$id_1: 1, _x: 2, \\u0061b: 3}", R"({"$id_1":1,"_x":2,"ab":3})"},
      {"{'single': 'it\\'s', \"double\": \"say \\\"hi\\\"\"}", R"({"single":"it's","double":"say \"hi\""})"},
      {"'line one \\\nline two'", R"("line one line two")"},
      {"'\\x41\\u00e9\\t\\v\\0\\q'", "\"A\\u00e9\\t\\u000b\\u0000q\""},
      {"'\\ud83d\\ude00'", "\"\xf0\x9f\x98\x80\""},
      {"0x1F", "31"},
      {"-0XfF", "-255"},
      {"+5", "5"},
      {".5", "0.5"},
      {"5.", "5.0"},
      {"-.25e1", "-2.5"},
      {"1e3", "1000.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"\xef\xbb\xbf {a:\xc2\xa0 1}\xe2\x80\xa8", R"({"a":1})"},
      {"{a: {b: {c: []}}}", R"({"a":{"b":{"c":[]}}})"},
      {"{a: 1, a: 2}", R"({"a":2})"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text();
    EXPECT_EQ(*v, boost::json::parse(c.want)) << c.text << " gave " << boost::json::serialize(*v);
  }
}

TEST(JSON5, InfinityAndNaN) {
  auto v = parse("[Infinity, -Infinity, +Infinity, NaN, -NaN]");
  ASSERT_TRUE(v.ok()) << v.error().text();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_double(), INFINITY);
  EXPECT_EQ(a[1].as_double(), -INFINITY);
  EXPECT_EQ(a[2].as_double(), INFINITY);
  EXPECT_TRUE(std::isnan(a[3].as_double()));
  EXPECT_TRUE(std::isnan(a[4].as_double()));
}

TEST(JSON5, InvalidDocumentsNameWhereTheyFail) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", "json5: line 1, column 1: unexpected end of input looking for a value"},
      {"{a: 1", "json5: line 1, column 6: unexpected end of input in object"},
      {"{\n  a: 1\n  b: 2\n}", "json5: line 3, column 3: invalid character 'b' after object member"},
      {"[1, 2", "json5: line 1, column 6: unexpected end of input in array"},
      {"[1 2]", "json5: line 1, column 4: invalid character '2' after array element"},
      {"{1a: 1}", "json5: line 1, column 2: invalid character '1' looking for object key"},
      {"{a 1}", "json5: line 1, column 4: invalid character '1' after object key"},
      {"'abc", "json5: line 1, column 1: unterminated string"},
      {"'a\nb'", "json5: line 1, column 3: line break in string"},
      {"/* open", "json5: line 1, column 1: unterminated comment"},
      {"{} x", "json5: line 1, column 4: invalid character 'x' after top-level value"},
      {"01", "json5: line 1, column 2: invalid leading zero in number"},
      {"0x", "json5: line 1, column 3: invalid character end of input in hexadecimal number"},
      {"1e", "json5: line 1, column 3: invalid character end of input in exponent"},
      {"1.2.3", "json5: line 1, column 4: invalid character '.' after number"},
      {"0x10000000000000000", "json5: line 1, column 1: hexadecimal number out of range"},
      {"tru", "json5: line 1, column 1: invalid character 't' looking for beginning of value"},
      {"nullx", "json5: line 1, column 5: invalid character 'x' in literal"},
      {"'\\1'", "json5: line 1, column 3: invalid escape of a digit"},
      {"'\\xZ1'", "json5: line 1, column 4: invalid character 'Z' in escape"},
      {"[1, ,]", "json5: line 1, column 5: invalid character ',' looking for beginning of value"},
      {"{a: 1} /", "json5: line 1, column 8: invalid character end of input after '/'"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().text(), c.want) << c.text;
  }
}

TEST(JSON5, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().text().find("nesting too deep"), std::string::npos);
}

TEST(JSON5, MemberHookSeesTheSourceTextOfEachValue) {
  std::map<std::string, std::string> seen;
  auto v = parse("{auth: {mode: 'passwords', config: [ 'a', // one\n 'b' ]}, n: 0x10}",
                 [&](std::span<const std::string> path, std::string_view raw) {
                   std::string key;
                   for (const auto& p : path) key += "/" + p;
                   seen[key] = std::string(raw);
                 });
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(seen["/auth/config"], "[ 'a', // one\n 'b' ]");
  EXPECT_EQ(seen["/auth/mode"], "'passwords'");
  EXPECT_EQ(seen["/n"], "0x10");
}

}  // namespace
}  // namespace json5
