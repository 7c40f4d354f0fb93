#include <qurel/sync/cache.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace {

using qurel::sync::Cache;

TEST(Cache, AnswersByVersion) {
  struct Case {
    const char* name;
    std::size_t asked;
    bool expect_value;
    std::string expect;
    int expect_computes;
  };
  const Case cases[] = {
      {.name = "current version: no compute", .asked = 5, .expect_value = true, .expect = "v5", .expect_computes = 0},
      {.name = "older version: nothing", .asked = 4, .expect_value = false, .expect = "", .expect_computes = 0},
      {.name = "newer version: computed", .asked = 6, .expect_value = true, .expect = "computed 6", .expect_computes = 1},
  };
  for (const auto& c : cases) {
    Cache<std::string> cache("v5", 5);
    int computes = 0;
    auto got = cache.value(c.asked, [&] {
      ++computes;
      return "computed " + std::to_string(c.asked);
    });
    EXPECT_EQ(got != nullptr, c.expect_value) << c.name;
    if (got) {
      EXPECT_EQ(got->value, c.expect) << c.name;
      EXPECT_EQ(got->version, c.asked) << c.name;
    }
    EXPECT_EQ(computes, c.expect_computes) << c.name;
  }
}

TEST(Cache, ComputedValueIsKeptAndAHandleOutlivesLaterUpdates) {
  Cache<std::string> cache("v1", 1);
  auto old = cache.value(1, [] { return std::string("unused"); });
  ASSERT_TRUE(cache.value(2, [] { return std::string("v2"); }));
  auto again = cache.value(2, []() -> std::string { ADD_FAILURE() << "recomputed"; return ""; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value, "v2");
  EXPECT_EQ(old->value, "v1");
  EXPECT_FALSE(cache.value(1, [] { return std::string("unused"); }));
}

TEST(Cache, OnlyOneThreadComputesAVersionWhileOthersGetNothingAtOnce) {
  constexpr int kThreads = 6;
  Cache<int> cache(0, 0);
  std::atomic<int> computes{0};
  std::atomic<bool> release{false};
  std::atomic<int> got_nothing{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto got = cache.value(1, [&] {
        ++computes;
        // Hold the update until every other thread has been turned away.
        while (got_nothing.load() < kThreads - 1 && !release.load()) std::this_thread::yield();
        return 42;
      });
      if (!got) {
        ++got_nothing;
      } else {
        EXPECT_EQ(got->value, 42);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(computes.load(), 1);
  EXPECT_EQ(got_nothing.load(), kThreads - 1);
  EXPECT_EQ(cache.value(1, [] { return -1; })->value, 42);
}

TEST(Cache, ComputeThatThrowsLeavesTheCacheUsable) {
  Cache<int> cache(0, 0);
  EXPECT_THROW(cache.value(1, []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  auto got = cache.value(1, [] { return 1; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, 1);
}

}  // namespace
