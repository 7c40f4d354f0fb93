#include <qurel/sync/writer_preferring_rw_lock.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace {

using qurel::sync::PoisonError;
using qurel::sync::WriterPreferringRwLock;
using qurel::test_support::eventually;

TEST(WriterPreferringRwLock, ReadersShareAndAWriterExcludesThem) {
  WriterPreferringRwLock<int> lock(1);
  {
    auto a = lock.read();
    int seen = 0;
    std::thread([&] {
      if (auto b = lock.try_read()) seen = **b;
    }).join();
    EXPECT_EQ(*a + seen, 2);
  }
  {
    auto w = lock.write();
    *w = 5;
    bool taken = true;
    std::thread([&] { taken = lock.try_read().has_value(); }).join();
    EXPECT_FALSE(taken);
  }
  EXPECT_EQ(*lock.read(), 5);
}

// The property the routing tables rely on: once a writer waits, new readers queue behind it,
// so a stream of readers cannot keep a declaration out.
TEST(WriterPreferringRwLock, AWaitingWriterGoesBeforeNewReaders) {
  WriterPreferringRwLock<int> lock(0);
  auto reader = std::make_optional(lock.read());
  std::atomic<bool> written{false};
  std::thread writer([&] {
    *lock.write() = 1;
    written = true;
  });
  // A new reader is refused as soon as the writer queues (a reader-preferring lock would let
  // every such reader in, and this wait would fail).
  std::atomic<bool> refused{false};
  std::thread prober([&] {
    refused = eventually([&] { return !lock.try_read().has_value(); }, std::chrono::seconds(20));
  });
  prober.join();
  EXPECT_TRUE(refused);
  EXPECT_FALSE(written);
  reader.reset();
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(*lock.read(), 1);
}

// The generation moves with every exclusive take, already while the writer holds the lock
// (a reader checking it then cannot mistake a half-made change for the old state), and never
// with a shared take.
TEST(WriterPreferringRwLock, EveryExclusiveTakeBumpsTheGenerationInsideTheLock) {
  WriterPreferringRwLock<int> lock(0);
  const std::uint64_t start = lock.generation();
  (void)*lock.read();
  (void)lock.try_read();
  (void)lock.try_read_checked();
  EXPECT_EQ(lock.generation(), start);
  {
    auto w = lock.write();
    std::uint64_t seen = 0;
    std::thread([&] { seen = lock.generation(); }).join();
    EXPECT_EQ(seen, start + 1);
  }
  {
    auto w = lock.try_write_checked();
    ASSERT_TRUE(w);
    EXPECT_EQ(lock.generation(), start + 2);
  }
  EXPECT_EQ(lock.generation(), start + 2);
}

TEST(WriterPreferringRwLock, FailingWhileHoldingPoisonsAndTheCheckedFormsReportIt) {
  WriterPreferringRwLock<int> lock(0);
  try {
    auto guard = lock.write();
    throw std::runtime_error("failure inside the critical section");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  auto read = lock.try_read_checked();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is<PoisonError>());
  EXPECT_FALSE(lock.try_write_checked());
}

using WriterPreferringRwLockDeathTest = ::testing::Test;

TEST_F(WriterPreferringRwLockDeathTest, TakingAPoisonedLockStopsWithTheCallersInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WriterPreferringRwLock<int> lock(0);
        try {
          auto guard = lock.read();
          throw std::runtime_error("failure");
        } catch (const std::runtime_error&) {
        }
        lock.write("routing tables lock poisoned");
      },
      "routing tables lock poisoned");
}

#ifndef NDEBUG
TEST_F(WriterPreferringRwLockDeathTest, DebugBuildsStopAThreadThatTakesALockItHolds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* invariant = "a thread never takes a writer-preferring lock that it already holds";
  EXPECT_DEATH(
      {
        WriterPreferringRwLock<int> lock(0);
        auto first = lock.read();
        auto second = lock.read();
      },
      invariant);
  EXPECT_DEATH(
      {
        WriterPreferringRwLock<int> lock(0);
        auto first = lock.write();
        auto second = lock.try_read();
      },
      invariant);
}

TEST(WriterPreferringRwLock, DistinctLocksNestAndAReleasedLockCanBeTakenAgain) {
  WriterPreferringRwLock<int> outer(1);
  WriterPreferringRwLock<int> inner(2);
  for (int round = 0; round < 3; ++round) {
    auto a = outer.read();
    auto b = inner.write();
    *b += *a;
  }
  EXPECT_EQ(*inner.read(), 5);
}
#endif

}  // namespace
