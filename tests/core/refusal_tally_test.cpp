#include "core/refusal_tally.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The reports of one tally, as "count from port".
class Reports {
 public:
  core::RefusalTally::Report sink() {
    return [this](const net::Endpoint& last, std::uint64_t count) {
      std::lock_guard lock(mu_);
      list_.push_back(std::to_string(count) + " from " + std::to_string(last.port()));
    };
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

net::Endpoint from(unsigned short port) { return {boost::asio::ip::make_address("192.0.2.1"), port}; }

// Runs io until there are n reports, for at most a generous limit.
bool runUntil(boost::asio::io_context& io, Reports& reports, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (reports.list().size() < n && std::chrono::steady_clock::now() < deadline) {
    io.run_for(50ms);
    io.restart();
  }
  return reports.list().size() >= n;
}

// The first refusal is reported at once; those within the interval after
// it are held and reported together, with the last one's address, when the
// interval is over, without waiting for another refusal. Once an interval
// has passed quietly, the next one is reported at once again.
TEST(RefusalTally, ReportsTheFirstAtOnceAndTheRestOfItsIntervalTogether) {
  boost::asio::io_context io;
  Reports reports;
  auto tally = std::make_shared<core::RefusalTally>(2s, reports.sink());
  tally->refused(io.get_executor(), from(1));
  EXPECT_EQ(reports.list(), std::vector<std::string>{"1 from 1"});
  for (unsigned short port = 2; port <= 6; ++port) tally->refused(io.get_executor(), from(port));
  EXPECT_EQ(reports.list(), std::vector<std::string>{"1 from 1"});

  ASSERT_TRUE(runUntil(io, reports, 2));
  EXPECT_EQ(reports.list(), (std::vector<std::string>{"1 from 1", "5 from 6"}));

  std::this_thread::sleep_for(2100ms);
  tally->refused(io.get_executor(), from(7));
  EXPECT_EQ(reports.list(), (std::vector<std::string>{"1 from 1", "5 from 6", "1 from 7"}));
}

// A server that stops reports what it holds at once, and nothing after.
TEST(RefusalTally, CloseReportsWhatIsHeldAndEndsTheReports) {
  boost::asio::io_context io;
  Reports reports;
  auto tally = std::make_shared<core::RefusalTally>(std::chrono::hours(1), reports.sink());
  for (unsigned short port = 1; port <= 3; ++port) tally->refused(io.get_executor(), from(port));
  tally->close();
  EXPECT_EQ(reports.list(), (std::vector<std::string>{"1 from 1", "2 from 3"}));
  tally->refused(io.get_executor(), from(4));
  tally->close();
  EXPECT_EQ(reports.list(), (std::vector<std::string>{"1 from 1", "2 from 3"}));
}

}  // namespace
