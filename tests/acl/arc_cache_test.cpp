/*
 * Exercises ArcCache: entries seen twice outlive a scan of one-time keys, an evicted key can be
 * added back, updates keep one entry, and size stays bounded under concurrent get and add.
 */
#include "acl/arc_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ArcCache, FrequentEntriesSurviveAScan) {
  acl::ArcCache<int, std::string> c(4);
  c.add(1, "one");
  c.add(2, "two");
  EXPECT_EQ(c.get(1), "one");  // seen twice now
  EXPECT_EQ(c.get(2), "two");
  // Twenty one-time keys pass through a capacity of 4; the early ones such as 100 are evicted, and
  // the last one, 119, is kept.
  for (int k = 100; k < 120; ++k) c.add(k, "scan");
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(c.peek(1), "one");
  EXPECT_EQ(c.peek(2), "two");
  EXPECT_FALSE(c.peek(100));
  EXPECT_EQ(c.peek(119), "scan");
}

TEST(ArcCache, RecentlyEvictedKeyReturns) {
  acl::ArcCache<int, int> c(2);
  c.add(1, 10);
  c.add(2, 20);
  c.add(3, 30);  // 1 leaves
  EXPECT_FALSE(c.get(1));
  c.add(1, 11);  // back from the ghost list
  EXPECT_EQ(c.get(1), 11);
  EXPECT_EQ(c.size(), 2u);
  c.add(1, 12);  // an update keeps one entry
  EXPECT_EQ(c.peek(1), 12);
  EXPECT_EQ(c.size(), 2u);
}

TEST(ArcCache, BoundedUnderConcurrentUse) {
  acl::ArcCache<int, int> c(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 5000; ++i) {
        // Keys cycle over 300 values against a capacity of 64, forcing evictions while threads
        // race; each stored value is k*2, so any hit can be checked.
        int k = (i * 7 + t) % 300;
        if (auto v = c.get(k)) {
          EXPECT_EQ(*v, k * 2);
        } else {
          c.add(k, k * 2);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(c.size(), 64u);
}

}  // namespace
