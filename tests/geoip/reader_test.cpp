#include "geoip/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "geoip/country_db.h"
#include "support/temp_dir.h"

namespace {

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing_support::makeCountryDB(dir_.file("country.mmdb"))); }
  testing_support::TempDir dir_;
};

TEST_F(ReaderTest, CountryOfAddress) {
  auto reader = geoip::Reader::open(dir_.file("country.mmdb"));
  ASSERT_TRUE(reader) << reader.error().text();
  struct Case {
    const char* ip;
    const char* code;
  } cases[] = {
      {"1.2.3.4", "DE"},     {"::ffff:1.2.3.4", "DE"},  // looked up as IPv4
      {"9.9.9.9", "FR"},                                // the country, not the registered country
      {"5.6.7.8", ""},                                  // a record without a country entry
      {"2001:db8::1", "JP"}, {"8.8.8.8", ""},           // unknown to the database
      {"2001:db9::1", ""},
  };
  for (const auto& c : cases) {
    auto code = (*reader)->countryISOCode(boost::asio::ip::make_address(c.ip));
    ASSERT_TRUE(code) << c.ip << ": " << code.error().text();
    EXPECT_EQ(*code, c.code) << c.ip;
  }
}

TEST_F(ReaderTest, OpenRejectsWhatIsNotADatabase) {
  auto html = dir_.file("page.html");
  std::ofstream(html) << "<html><body>Not Found</body></html>\n";
  EXPECT_FALSE(geoip::Reader::open(html));

  auto missing = geoip::Reader::open(dir_.file("missing.mmdb"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory) << missing.error().text();
}

}  // namespace
