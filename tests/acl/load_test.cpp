/*
 * Checks that acl::LoadFromFile reads a rules file line by line into an engine's entries, in file
 * order. The fixture writes the file into a temporary directory and loads it with a resolver that
 * must never be used. It also passes a country-database loader that counts its calls and can be
 * made to fail. The tests cover comments and blank lines, the line-length limit, file-system
 * errors reported with their platform error code, and when the database loader is called.
 */
#include "acl/load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "acl/describe.h"
#include "geoip/country_db.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace {

using testing_support::runTask;

// Any name lookup fails with an error naming the host, so none of these loads may depend on
// resolution.
base::Task<base::Result<net::IPAddr>> noResolver(std::string host) {
  co_return base::Error::Format("unexpected lookup of {}", host);
}

class LoadTest : public ::testing::Test {
 protected:
  // Each call overwrites the same rules.acl; binary mode keeps "\r\n" and other bytes exactly as
  // written.
  std::string write(const std::string& content) {
    auto p = dir_.file("rules.acl");
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Loads with a loader that counts its calls and opens dbPath_.
  base::Result<std::shared_ptr<acl::Engine>> load(const std::string& path) {
    // The lambda captures this, so it may run only while the fixture lives; loaderError_ takes
    // precedence over opening dbPath_.
    auto loader = [this]() -> base::Task<base::Result<std::shared_ptr<const geoip::Reader>>> {
      ++loaderCalls_;
      if (loaderError_.failed()) co_return loaderError_;
      co_return geoip::Reader::open(dbPath_);
    };
    // runTask drives the load's coroutine to completion and returns its result.
    return runTask(acl::LoadFromFile(path, noResolver, loader));
  }

  // Turns each entry into its text description so a whole engine compares as one vector.
  std::vector<std::string> rules(const acl::Engine& e) {
    std::vector<std::string> out;
    for (const auto& entry : e.entries) out.push_back(testing_support::describe(entry));
    return out;
  }

  testing_support::TempDir dir_;
  // Left empty unless a test builds a database there.
  std::string dbPath_;
  int loaderCalls_ = 0;
  // A default-constructed error is not failed, so the loader opens dbPath_ until a test sets this.
  base::Error loaderError_;
};

// Comments, indented comments, blank lines, CRLF endings, surrounding whitespace and a last line
// without a newline are all accepted. No rule names a country, so the loader is never called and
// the engine has no reader.
TEST_F(LoadTest, RulesInFileOrder) {
  auto e =
      load(write("# leading comment\n"
                 "\n"
                 "   # indented comment\n"
                 "direct cidr 192.168.0.0/16\r\n"
                 "\t block domain-suffix ads.example  \n"
                 "hijack domain dns.example udp/53 127.0.0.1\n"
                 "proxy all"));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(rules(**e), (std::vector<std::string>{"direct|net 192.168.0.0/16 */0", "block|suffix ads.example */0",
                                                  "hijack 127.0.0.1|domain dns.example udp/53", "proxy|all */0"}));
  EXPECT_EQ((*e)->defaultAction, acl::Action::proxy);
  EXPECT_EQ((*e)->geoIPReader, nullptr);
  EXPECT_EQ(loaderCalls_, 0);
}

TEST_F(LoadTest, EmptyFiles) {
  // An empty file, a file of blank lines and a file of comments alone each load into an engine
  // with no entries rather than an error.
  for (const char* content : {"", "\n\n", "# only\n  # comments\r\n\n"}) {
    auto e = load(write(content));
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_TRUE((*e)->entries.empty());
  }
}

// A bad line fails the whole load even after valid lines, and the error is the line parser's own
// text, with no line number added.
TEST_F(LoadTest, AnyBadLineFailsTheLoad) {
  auto e = load(write("direct all\nproxy all\nallow all\n"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "invalid action allow");

  e = load(write("direct all\nproxy all\nhijack all"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "hijack requires at least 3 fields, got 2");
}

TEST_F(LoadTest, LineLengthLimit) {
  // comment(n) is exactly n bytes: a '#' followed by n - 1 'x' characters.
  auto comment = [](std::size_t n) { return "#" + std::string(n - 1, 'x'); };
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  } cases[] = {
      {"65535 bytes and a newline", comment(65535) + "\nproxy all\n", true},
      {"65536 bytes and a newline", comment(65536) + "\nproxy all\n", false},
      {"65534 bytes and CRLF", comment(65534) + "\r\nproxy all\n", true},
      {"65535 bytes and CRLF", comment(65535) + "\r\nproxy all\n", false},
      {"last line of 65535 bytes", "proxy all\n" + comment(65535), true},
      {"last line of 65536 bytes", "proxy all\n" + comment(65536), false},
      {"a 70000-byte rule", "direct domain " + std::string(70000, 'a') + "\n", false},
  };
  for (const auto& c : cases) {
    auto e = load(write(c.content));
    EXPECT_EQ(e.ok(), c.ok) << c.name;
    // The error text is checked only when a failure was both expected and produced, so an
    // unexpected success is reported once.
    if (!c.ok && !e.ok()) {
      EXPECT_EQ(e.error().text(), "line too long") << c.name;
    }
  }
}

// File errors keep their std::errc code: a missing file reports no_such_file_or_directory and a
// directory reports is_a_directory.
TEST_F(LoadTest, FileErrorsArePlatformErrors) {
  auto missing = dir_.file("missing.acl");
  auto e = load(missing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), std::errc::no_such_file_or_directory);

  e = load(dir_.path().string());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), std::errc::is_a_directory);
}

TEST_F(LoadTest, CountryDatabaseLoadedOnceAtTheFirstCountryRule) {
  dbPath_ = dir_.file("country.mmdb");
  ASSERT_TRUE(testing_support::makeCountryDB(dbPath_));
  // Three country rules still cause exactly one loader call, and the rule before them does not
  // trigger one.
  auto e = load(write("direct all tcp/22\nproxy country de\nblock country jp udp/*\ndirect country xx\n"));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(loaderCalls_, 1);
  EXPECT_NE((*e)->geoIPReader, nullptr);
  EXPECT_EQ((*e)->entries.size(), 4u);

  // The loader's error comes back unchanged and nothing is built.
  loaderError_ = base::Error::New("database unavailable");
  e = load(write("direct all tcp/22\nproxy country de\n"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), loaderError_);
}

}  // namespace
