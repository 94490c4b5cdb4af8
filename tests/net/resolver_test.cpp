#include "net/resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

TEST(SystemResolver, ResolvesOnItsPoolAndResumesTheCaller) {
  net::SystemResolver resolver(2);
  boost::asio::io_context io;
  std::vector<base::Result<std::vector<net::IPAddr>>> results;
  for (const char* host : {"localhost", "127.0.0.1"}) {
    boost::asio::co_spawn(
        io,
        [&, host]() -> base::Task<void> {
          auto r = co_await resolver.lookupIPAddr(host);
          results.push_back(std::move(r));
        },
        boost::asio::detached);
  }
  io.run_for(std::chrono::seconds(60));
  // Names come from the hosts file: no query leaves the machine.
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_FALSE(r->empty());
    EXPECT_TRUE(r->front().ip.is_loopback()) << r->front().toString();
  }
}

}  // namespace
