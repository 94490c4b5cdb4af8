#include "base/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace {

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
  auto wrapped = base::timeout().Wrap("read udp");
  EXPECT_EQ(wrapped.text(), "read udp: i/o timeout");
  EXPECT_TRUE(base::isTimeout(wrapped));
  EXPECT_FALSE(wrapped == base::timeout());
}

TEST(Error, TaggedErrorsCarryTheirNumber) {
  static const base::ErrorTag tooLarge{"too large"};
  static const base::ErrorTag other{"other"};
  auto e = base::Error::Tagged(tooLarge, 1217, "message too large (max 1217 bytes)").Wrap("send");
  EXPECT_EQ(e.valueOf(tooLarge), 1217);
  EXPECT_EQ(e.valueOf(other), std::nullopt);
  EXPECT_EQ(base::Error().valueOf(tooLarge), std::nullopt);
}

}  // namespace
