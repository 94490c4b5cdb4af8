#include "logging/logger.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace logging {
namespace {

// A logger writing into a string at a fixed moment, in UTC.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    logger.setSink([this](std::string_view line) { out += line; });
    logger.setClock([] { return std::chrono::system_clock::from_time_t(1767225600) + std::chrono::milliseconds(5); });
    logger.setLevel(Level::debug);
  }
  Logger logger;
  std::string out;
};

TEST_F(LoggerTest, TextLayoutPutsTheFixedOrderFirstThenSortsTheRest) {
  logger.setFormatter(std::make_shared<TextFormatter>(textFieldOrder(), "2006-01-02T15:04:05Z07:00"));
  logger.info("TCP request", {{"zeta", 1},
                              {"error", base::Error::New("connection refused")},
                              {"dst", "example.com:443"},
                              {"alpha", true},
                              {"src", "192.0.2.1:5000"},
                              {"none", nullptr}});
  EXPECT_EQ(out,
            "2026-01-01T00:00:00Z\x1b[36m [INFO] [src:192.0.2.1:5000] [dst:example.com:443] "
            "[error:connection refused] [alpha:true] [none:<nil>] [zeta:1] \x1b[0mTCP request\n");
}

TEST_F(LoggerTest, TextLayoutColoursAndShortLevelNames) {
  logger.setLevel(Level::trace);
  logger.setFormatter(std::make_shared<TextFormatter>(textFieldOrder(), "15:04"));
  logger.error("e");
  logger.warn("w");
  logger.debug("d");
  logger.trace("t");
  logger.info("i", {{"error", base::Error{}}});
  EXPECT_EQ(out,
            "00:00\x1b[31m [ERRO] \x1b[0me\n"
            "00:00\x1b[33m [WARN] \x1b[0mw\n"
            "00:00\x1b[37m [DEBU] \x1b[0md\n"
            "00:00\x1b[37m [TRAC] \x1b[0mt\n"
            "00:00\x1b[36m [INFO] [error:<nil>] \x1b[0mi\n");
}

TEST_F(LoggerTest, EmptyLayoutsFallBack) {
  logger.setFormatter(std::make_shared<TextFormatter>(textFieldOrder(), ""));
  logger.info("m");
  logger.setFormatter(std::make_shared<JSONFormatter>(""));
  logger.info("m");
  EXPECT_EQ(out,
            "Jan  1 00:00:00.005\x1b[36m [INFO] \x1b[0mm\n"
            "{\"level\":\"info\",\"msg\":\"m\",\"time\":\"2026-01-01T00:00:00Z\"}\n");
}

TEST_F(LoggerTest, JSONLayoutSortsKeysAndMovesClashingFields) {
  logger.setFormatter(std::make_shared<JSONFormatter>("2006-01-02T15:04:05Z07:00"));
  logger.warn("Authentication failed, client rejected", {{"src", "192.0.2.1:5000"},
                                                         {"msg", "wrong \"password\""},
                                                         {"level", 3},
                                                         {"error", base::Error{}},
                                                         {"up", std::uint64_t{18446744073709551615ull}},
                                                         {"ok", false}});
  EXPECT_EQ(out,
            "{\"error\":null,\"fields.level\":3,\"fields.msg\":\"wrong \\\"password\\\"\","
            "\"level\":\"warning\",\"msg\":\"Authentication failed, client rejected\",\"ok\":false,"
            "\"src\":\"192.0.2.1:5000\",\"time\":\"2026-01-01T00:00:00Z\",\"up\":18446744073709551615}\n");
}

// A requested name is the network's text: whatever it holds, its record
// stays one line of its own, and a JSON record stays valid JSON that gives
// the name back.
TEST_F(LoggerTest, FieldValuesCannotForgeRecords) {
  using namespace std::string_literals;
  struct Case {
    std::string value;
    std::string text;  // in the text layout
    std::string json;  // the field's value, read back from the JSON layout
  };
  const std::string forged = "x\r\nJan  1 00:00:00.000\x1b[36m [INFO] \x1b[0mServer up and running";
  const Case cases[] = {
      {"localhost\0.example:80"s, "localhost\\x00.example:80", "localhost\0.example:80"s},
      {forged, "x\\r\\nJan  1 00:00:00.000\\x1b[36m [INFO] \\x1b[0mServer up and running", forged},
      {"tab\tdel\x7f\x01", "tab\\tdel\\x7f\\x01", "tab\tdel\x7f\x01"},
      {"bücher.example:443", "bücher.example:443", "bücher.example:443"},
      // Bytes that are not UTF-8 stand for themselves in text; JSON text
      // has no room for them.
      {"bad\xff\xc3.example:80", "bad\xff\xc3.example:80", "bad\uFFFD\uFFFD.example:80"},
      // The C1 controls (CSI, NEL, OSC...) drive a terminal too, as lone
      // bytes where it reads 8 bits and in UTF-8 where it reads that. Other
      // characters keep their bytes, also where one of them is in 80..9F.
      {"\x9b;31mred\x85line\x9d;title\x07", "\\x9b;31mred\\x85line\\x9d;title\\x07",
       "\uFFFD;31mred\uFFFDline\uFFFD;title\x07"},
      {"\u009b;31mred\u0085line\u0080\u009f", "\\xc2\\x9b;31mred\\xc2\\x85line\\xc2\\x80\\xc2\\x9f",
       "\u009b;31mred\u0085line\u0080\u009f"},
      {"\u00a0\u00e9\u0100\u2028\u20ac\U0001F600", "\u00a0\u00e9\u0100\u2028\u20ac\U0001F600",
       "\u00a0\u00e9\u0100\u2028\u20ac\U0001F600"},
      {"\xc2\xc2\x9b\xe2\x9b", "\xc2\\xc2\\x9b\xe2\\x9b", "\uFFFD\u009b\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    out.clear();
    logger.setFormatter(std::make_shared<TextFormatter>(textFieldOrder(), "15:04"));
    logger.info("SOCKS5 TCP error", {{"dst", c.value}});
    EXPECT_EQ(out, "00:00\x1b[36m [INFO] [dst:" + c.text + "] \x1b[0mSOCKS5 TCP error\n");

    out.clear();
    logger.setFormatter(std::make_shared<JSONFormatter>("15:04"));
    logger.info("SOCKS5 TCP error", {{"dst", c.value}});
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    boost::system::error_code ec;
    auto v = boost::json::parse(out, ec);
    ASSERT_FALSE(ec) << ec.message() << ": " << out;
    EXPECT_EQ(v.at("dst").as_string(), c.json) << out;
  }
}

TEST_F(LoggerTest, RecordsBelowTheLevelAreDropped) {
  logger.setLevel(Level::warn);
  logger.info("hidden");
  logger.debug("hidden");
  logger.error("shown");
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("shown"), std::string::npos);
}

TEST(LogLevel, Parse) {
  struct Case {
    const char* text;
    std::optional<Level> want;
  };
  const Case cases[] = {
      {"panic", Level::panic},   {"FATAL", Level::fatal}, {"Error", Level::error}, {"warn", Level::warn},
      {"WARNING", Level::warn},  {"info", Level::info},   {"debug", Level::debug}, {"TrAcE", Level::trace},
      {"verbose", std::nullopt}, {"", std::nullopt},      {"warn ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLevel(c.text), c.want) << c.text;
}

void fatalWithCleanupRegistered(Level level) {
  std::atexit([] { std::fputs("clean-up ran\n", stderr); });
  Logger l;
  l.setLevel(level);
  l.setSink([](std::string_view line) { writeAll(2, line); });
  l.fatal("Server shutdown", {{"error", "boom"}});
}

TEST(LoggerDeathTest, FatalWritesAndExitsWithStatusOneWithoutCleanup) {
  EXPECT_EXIT(fatalWithCleanupRegistered(Level::info), ::testing::ExitedWithCode(1),
              "^[^\n]*\\[FATA\\] \\[error:boom\\] \x1b\\[0mServer shutdown\n$");
}

TEST(LoggerDeathTest, FatalAtPanicLevelExitsSilently) {
  EXPECT_EXIT(fatalWithCleanupRegistered(Level::panic), ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace logging
