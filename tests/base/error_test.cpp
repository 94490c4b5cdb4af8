/*
 * Tests of base::Error for end-of-stream values, platform codes, wrapping, tagged numbers and
 * errors built from a table. Equality and is() go by identity rather than text, so a new error
 * with an existing text never matches. The sample table gives each enum code one shared error
 * value.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace {

enum class Sample { first, second, third };
// Each row pairs a Sample code with its text, and the table test below loops over every row.
constexpr base::ErrorText<Sample> sampleErrors[] = {
    {Sample::first, "first"},
    {Sample::second, "second: with detail"},
    {Sample::third, "second"},  // another code's text as a prefix of a row
};
// Returns a reference into the table, so two look-ups for one code yield the same value.
const base::Error& sampleError(Sample code) { return base::ErrorTable<sampleErrors>::get(code); }

TEST(Error, EndOfStreamValuesAreDistinctAndStable) {
  EXPECT_EQ(base::eof().text(), "EOF");
  EXPECT_EQ(base::unexpectedEOF().text(), "unexpected EOF");
  EXPECT_FALSE(base::eof() == base::unexpectedEOF());
  EXPECT_EQ(base::Error::FromCode(boost::asio::error::eof), base::eof());
  // A new error with the same text is a different value.
  EXPECT_FALSE(base::Error::New("EOF") == base::eof());
}

TEST(Error, PlatformErrorsKeepTheirTextAndCompareByCode) {
  auto refused = base::Error::FromCode(boost::asio::error::connection_refused);
  EXPECT_EQ(refused.text(), boost::system::error_code(boost::asio::error::connection_refused).message());
  EXPECT_TRUE(refused.is(base::Error::FromCode(boost::asio::error::connection_refused)));
  EXPECT_FALSE(refused.is(base::Error::FromCode(boost::asio::error::connection_reset)));
}

TEST(Error, WrappingKeepsTheCause) {
  auto wrapped = base::timeout().wrap("read udp");
  EXPECT_EQ(wrapped.text(), "read udp: i/o timeout");
  // isTimeout looks through the wrapper to its cause, while == compares the wrapper itself and
  // fails.
  EXPECT_TRUE(base::isTimeout(wrapped));
  EXPECT_FALSE(wrapped == base::timeout());
}

TEST(Error, TaggedErrorsCarryTheirNumber) {
  static const base::ErrorTag tooLarge{"too large"};
  static const base::ErrorTag other{"other"};
  // The number stays readable after wrap("send"), and an absent tag or an empty Error gives
  // nullopt.
  auto e = base::Error::Tagged(tooLarge, 1217, "message too large (max 1217 bytes)").wrap("send");
  EXPECT_EQ(e.valueOf(tooLarge), 1217);
  EXPECT_EQ(e.valueOf(other), std::nullopt);
  EXPECT_EQ(base::Error().valueOf(tooLarge), std::nullopt);
}

TEST(Error, TableErrorsKeepTheirRowTextAndOneIdentityPerCode) {
  for (const auto& row : sampleErrors) {
    const base::Error& e = sampleError(row.code);
    EXPECT_TRUE(e.failed());
    EXPECT_EQ(e.text(), row.text);
    // Every look-up hands out the same value, also through a wrapper.
    EXPECT_EQ(sampleError(row.code), e);
    EXPECT_TRUE(e.wrap("op").is(sampleError(row.code)));
    // Shows that no error matches another row's, not even where one row's text is a prefix of
    // another's.
    for (const auto& other : sampleErrors) {
      if (other.code == row.code) continue;
      EXPECT_FALSE(e.is(sampleError(other.code))) << row.text << " vs " << other.text;
    }
    // Same text, new value: not the table's error.
    EXPECT_FALSE(base::Error::New(std::string(row.text)).is(e));
  }
}

}  // namespace
