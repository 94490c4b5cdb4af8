/*
 * Checks the metrics registry's text exposition. Families are sorted by name, series within a
 * family are sorted by label value, and help text and label values are escaped. A name registered
 * twice is refused even under another type. The second test checks that concurrent callers of
 * withLabelValues share one series.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Metrics, TextExposition) {
  metrics::Registry reg;
  auto up = std::make_shared<metrics::CounterVec>("b_total", "", std::vector<std::string>{"auth"});
  auto conns = std::make_shared<metrics::GaugeVec>("a_conn", "Open\nstreams", std::vector<std::string>{"auth"});
  ASSERT_FALSE(reg.Register(up).failed());
  ASSERT_FALSE(reg.Register(conns).failed());
  // This has the counter's name, so it fails even though it is a gauge.
  EXPECT_TRUE(reg.Register(std::make_shared<metrics::GaugeVec>("b_total", "", std::vector<std::string>{})).failed());

  up->withLabelValues({"zz"})->Add(5);
  up->withLabelValues({"aa"})->Add(1);
  // Same series as the first add: 5 + 1234567890123 gives 1234567890128.
  up->withLabelValues({"zz"})->Add(1234567890123);
  auto g = conns->withLabelValues({"q\"\\\n"});
  g->Inc();
  g->Inc();
  g->Dec();
  // An empty label value is a series of its own; one Dec takes it to -1.
  conns->withLabelValues({""})->Dec();

  // There is no HELP line for b_total, whose help text is empty, and the empty label value sorts
  // before the escaped one.
  EXPECT_EQ(reg.render(),
            "# HELP a_conn Open\\nstreams\n"
            "# TYPE a_conn gauge\n"
            "a_conn{auth=\"\"} -1\n"
            "a_conn{auth=\"q\\\"\\\\\\n\"} 1\n"
            "# TYPE b_total counter\n"
            "b_total{auth=\"aa\"} 1\n"
            "b_total{auth=\"zz\"} 1234567890128\n");
}

TEST(Metrics, SeriesAreSharedAcrossThreads) {
  auto vec = std::make_shared<metrics::CounterVec>("c", "", std::vector<std::string>{"auth"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) vec->withLabelValues({"same"})->Add(2);
    });
  }
  for (auto& t : threads) t.join();
  // Four threads each add 2 ten thousand times; any lost update leaves the total below 80000.
  EXPECT_EQ(vec->withLabelValues({"same"})->Value(), 80000u);
}

}  // namespace
