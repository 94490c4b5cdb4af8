#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dns/client.h"
#include "run_task.h"

namespace {

namespace asio = boost::asio;
using base::Result;
using base::Task;
using dns::Question;
using dns::Response;
using namespace std::chrono_literals;

// An upstream that counts the questions it is asked and can hold its
// answers back until the test lets them go.
class CountingUpstream final : public dns::Querier {
 public:
  explicit CountingUpstream(asio::io_context& io) : gate_(io, base::TimePoint::max()) {}

  Task<Result<Response>> query(Question q) override {
    ++asked[q.name];
    if (holding) {
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (holding) {
        ++stopped[q.name];
        co_return base::Error::New("stopped");
      }
    }
    auto it = answers.find(q.name);
    if (it == answers.end()) co_return base::Error::New("no answer configured");
    co_return it->second;
  }
  void release() {
    holding = false;
    gate_.cancel();
  }

  std::map<std::string, Result<Response>> answers;
  std::map<std::string, int> asked;
  std::map<std::string, int> stopped;  // questions cancelled while held back
  bool holding = false;

 private:
  asio::steady_timer gate_;
};

Response positive(std::uint32_t ttl) {
  Response r;
  r.addrs = {asio::ip::make_address("192.0.2.1")};
  r.ttl = ttl;
  r.cacheable = true;
  return r;
}

Response negative(int rcode, std::uint32_t ttl, bool cacheable) {
  Response r;
  r.rcode = rcode;
  r.ttl = ttl;
  r.cacheable = cacheable;
  return r;
}

// (A named coroutine: g++ 12 mis-destroys the captures of coroutine lambdas.)
Task<void> askInto(dns::Cache& cache, std::string name, std::vector<Result<Response>>& results) {
  Question q{std::move(name), dns::typeA};
  results.push_back(co_await cache.query(q));
}

class CacheTest : public ::testing::Test {
 protected:
  Result<Response> ask(const std::string& name) {
    return testing_support::runTask(io_, cache_->query(Question{name, dns::typeA}));
  }

  asio::io_context io_;
  base::TimePoint now_ = base::Clock::now();
  std::shared_ptr<CountingUpstream> up_ = std::make_shared<CountingUpstream>(io_);
  std::unique_ptr<dns::Cache> cache_ = std::make_unique<dns::Cache>(up_, 16, [this] { return now_; });
};

TEST_F(CacheTest, AnswersAreKeptForTheirTTL) {
  up_->answers["a.test."] = positive(300);
  ASSERT_TRUE(ask("a.test."));
  now_ += 299s;
  auto again = ask("a.test.");
  ASSERT_TRUE(again);
  EXPECT_EQ(up_->asked["a.test."], 1);
  EXPECT_EQ(again->addrs, positive(300).addrs);
  EXPECT_EQ(again->ttl, 1u);  // what is left of it
  now_ += 1s;
  ASSERT_TRUE(ask("a.test."));
  EXPECT_EQ(up_->asked["a.test."], 2);
}

TEST_F(CacheTest, NegativeAnswersAreKeptOnlyWhenTheirTTLIsKnown) {
  struct Case {
    const char* name;
    Result<Response> answer;
    int askedTwice;  // upstream questions for two lookups in a row
  };
  const std::vector<Case> cases{
      {"nx.test.", negative(dns::rcodeNXDomain, 60, true), 1},
      {"nodata.test.", negative(dns::rcodeNoError, 60, true), 1},
      {"nosoa.test.", negative(dns::rcodeNXDomain, 0, false), 2},
      {"servfail.test.", negative(2, 0, false), 2},
      {"zerottl.test.", positive(0), 2},
      {"error.test.", base::Error::New("i/o timeout"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up_->answers[c.name] = c.answer;
    auto first = ask(c.name), second = ask(c.name);
    EXPECT_EQ(up_->asked[c.name], c.askedTwice);
    EXPECT_EQ(bool(first), bool(c.answer));
    EXPECT_EQ(bool(second), bool(c.answer));
    if (c.answer) {
      EXPECT_EQ(second->rcode, c.answer->rcode);
    }
  }
  // The cached NXDOMAIN goes when its negative TTL has passed.
  now_ += 60s;
  ask("nx.test.");
  EXPECT_EQ(up_->asked["nx.test."], 2);
}

// However long the zone says, a name that does not exist may be asked about
// again after three hours; answers with addresses keep their own TTL.
TEST_F(CacheTest, NegativeAnswersAreKeptThreeHoursAtMost) {
  constexpr std::uint32_t week = 7 * 24 * 3600;
  up_->answers["nx.test."] = negative(dns::rcodeNXDomain, week, true);
  up_->answers["nodata.test."] = negative(dns::rcodeNoError, week, true);
  up_->answers["a.test."] = positive(week);
  for (const char* name : {"nx.test.", "nodata.test.", "a.test."}) ASSERT_TRUE(ask(name));
  auto held = ask("nx.test.");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ttl, 3u * 3600);
  now_ += 3h;
  for (const char* name : {"nx.test.", "nodata.test.", "a.test."}) ASSERT_TRUE(ask(name));
  EXPECT_EQ(up_->asked["nx.test."], 2);
  EXPECT_EQ(up_->asked["nodata.test."], 2);
  EXPECT_EQ(up_->asked["a.test."], 1);
}

TEST_F(CacheTest, ConcurrentIdenticalQuestionsShareOneExchange) {
  up_->answers["a.test."] = positive(300);
  up_->answers["b.test."] = positive(300);
  up_->holding = true;
  std::vector<Result<Response>> results;
  for (const char* name : {"a.test.", "a.test.", "b.test.", "a.test."}) {
    asio::co_spawn(io_, askInto(*cache_, name, results), asio::detached);
  }
  io_.poll();  // every lookup is now waiting
  EXPECT_EQ(up_->asked["a.test."], 1);
  EXPECT_EQ(up_->asked["b.test."], 1);
  up_->release();
  io_.restart();
  io_.run_for(10s);
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(up_->asked["a.test."], 1);
}

// Callers of one question go one by one: each gets its own end at once, the
// question carries on for those still waiting, and is stopped when the last
// one goes.
TEST_F(CacheTest, QuestionOutlivesTheCallersThatGoUntilTheLastOne) {
  up_->answers["a.test."] = positive(300);
  up_->answers["b.test."] = positive(300);
  up_->holding = true;
  std::map<std::string, std::vector<Result<Response>>> results;
  std::vector<std::unique_ptr<asio::cancellation_signal>> leave;
  for (const char* name : {"a.test.", "a.test.", "b.test.", "b.test."}) {
    leave.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(io_, askInto(*cache_, name, results[name]),
                   asio::bind_cancellation_slot(leave.back()->slot(), asio::detached));
  }
  io_.poll();
  // The first to ask goes; so do both callers of b.test.
  for (int i : {0, 2, 3}) leave[i]->emit(asio::cancellation_type::terminal);
  io_.poll();
  ASSERT_EQ(results["a.test."].size(), 1u);
  EXPECT_FALSE(results["a.test."][0]);
  EXPECT_EQ(up_->stopped["a.test."], 0);
  ASSERT_EQ(results["b.test."].size(), 2u);
  EXPECT_EQ(up_->stopped["b.test."], 1);

  up_->release();
  io_.restart();
  io_.run_for(10s);
  ASSERT_EQ(results["a.test."].size(), 2u);
  EXPECT_TRUE(results["a.test."][1]) << results["a.test."][1].error().text();
  EXPECT_EQ(up_->asked["a.test."], 1);
  // The stopped question left nothing behind: it is asked afresh.
  ASSERT_TRUE(ask("b.test."));
  EXPECT_EQ(up_->asked["b.test."], 2);
}

TEST_F(CacheTest, IsBoundedAndGivesUpTheAnswerClosestToItsEnd) {
  cache_ = std::make_unique<dns::Cache>(up_, 2, [this] { return now_; });
  up_->answers["long.test."] = positive(3000);
  up_->answers["short.test."] = positive(30);
  up_->answers["new.test."] = positive(300);
  for (const char* n : {"long.test.", "short.test.", "new.test."}) ASSERT_TRUE(ask(n));
  EXPECT_EQ(cache_->size(), 2u);
  for (const char* n : {"long.test.", "new.test.", "short.test."}) ASSERT_TRUE(ask(n));
  EXPECT_EQ(up_->asked["long.test."], 1);
  EXPECT_EQ(up_->asked["new.test."], 1);
  EXPECT_EQ(up_->asked["short.test."], 2);
  // An expired answer makes room before a live one has to go.
  now_ += 301s;
  up_->answers["later.test."] = positive(300);
  ASSERT_TRUE(ask("later.test."));
  ASSERT_TRUE(ask("long.test."));
  EXPECT_EQ(up_->asked["long.test."], 1);
}

}  // namespace
