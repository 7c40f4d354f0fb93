#include <qurel/collections/lifo_queue.hpp>
#include <qurel/collections/recycling_object_pool.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using qurel::collections::LifoQueue;
using qurel::collections::RecyclingObject;
using qurel::collections::RecyclingObjectPool;

TEST(LifoQueue, PullsTheMostRecentItemAndRefusesWhenFull) {
  LifoQueue<std::string> queue(2);
  EXPECT_EQ(queue.try_pull(), std::nullopt);
  EXPECT_EQ(queue.try_push("a"), std::nullopt);
  EXPECT_EQ(queue.try_push("b"), std::nullopt);
  EXPECT_EQ(queue.try_push("c"), std::optional<std::string>("c"));  // handed back
  EXPECT_EQ(queue.try_pull(), std::optional<std::string>("b"));
  EXPECT_EQ(queue.try_push("d"), std::nullopt);
  EXPECT_EQ(queue.try_pull(), std::optional<std::string>("d"));
  EXPECT_EQ(queue.try_pull(), std::optional<std::string>("a"));
  EXPECT_EQ(queue.try_pull(), std::nullopt);
}

// A buffer whose identity survives moves, to follow one object through the pool.
std::vector<int> buffer(int id) { return std::vector<int>(4, id); }

TEST(RecyclingObjectPool, FilledPoolHandsOutItsObjectsThenNothing) {
  int made = 0;
  RecyclingObjectPool<std::vector<int>> pool(2, [&] { return buffer(++made); });
  auto first = pool.try_take();
  auto second = pool.try_take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((**first)[0], 2);  // last in, first out
  EXPECT_EQ((**second)[0], 1);
  EXPECT_FALSE(pool.try_take());
}

TEST(RecyclingObjectPool, ReleasedObjectReturnsWhenItsLastSharedUserDropsIt) {
  RecyclingObjectPool<std::vector<int>> pool(1);
  ASSERT_EQ(pool.push(buffer(7)), std::nullopt);
  auto shared = std::make_shared<RecyclingObject<std::vector<int>>>(*pool.try_take());
  auto other_user = shared;
  shared.reset();
  EXPECT_EQ(pool.available(), 0u);
  other_user.reset();
  ASSERT_EQ(pool.available(), 1u);
  EXPECT_EQ((**pool.try_take())[0], 7);
}

TEST(RecyclingObjectPool, ReleasedObjectIsFreedWhenThePoolIsFullOrGone) {
  std::optional<RecyclingObject<std::vector<int>>> outlives_pool;
  {
    RecyclingObjectPool<std::vector<int>> pool(1);
    ASSERT_EQ(pool.push(buffer(1)), std::nullopt);
    auto taken = pool.try_take();
    EXPECT_EQ(pool.push(buffer(2)), std::nullopt);  // refills the only slot
    taken.reset();                                   // no room: freed
    EXPECT_EQ(pool.available(), 1u);
    outlives_pool = pool.try_take();
    ASSERT_TRUE(outlives_pool);
    EXPECT_EQ((**outlives_pool)[0], 2);  // the refill, not the released one
  }
  outlives_pool.reset();  // the pool is gone: must not touch it
}

TEST(RecyclingObjectPool, UnpooledObjectNeverEntersAPool) {
  RecyclingObjectPool<std::vector<int>> pool(1);
  { auto loose = RecyclingObject<std::vector<int>>::unpooled(buffer(9)); }
  EXPECT_EQ(pool.available(), 0u);
  EXPECT_FALSE(pool.try_take());
}

TEST(RecyclingObjectPool, MovedObjectReturnsOnce) {
  RecyclingObjectPool<std::vector<int>> pool(2);
  ASSERT_EQ(pool.push(buffer(1)), std::nullopt);
  {
    auto taken = *pool.try_take();
    auto moved = std::move(taken);
  }
  EXPECT_EQ(pool.available(), 1u);
}

}  // namespace
