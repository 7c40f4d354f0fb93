#include <qurel/sync/mutex.hpp>
#include <qurel/sync/rw_lock.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using qurel::sync::Mutex;
using qurel::sync::PoisonError;
using qurel::sync::RwLock;

template <class Lock>
void fail_while_holding(Lock&& lock) {
  try {
    auto guard = lock();
    throw std::runtime_error("failure inside the critical section");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonLocks, GuardsGiveAccessAndStayHealthyWithoutFailures) {
  Mutex<std::vector<int>> mutex;
  mutex.lock()->push_back(1);
  EXPECT_EQ(mutex.lock()->size(), 1u);
  RwLock<std::string> rw("a");
  *rw.write() += "b";
  {
    auto r1 = rw.read();
    auto r2 = rw.read();  // readers share
    EXPECT_EQ(*r1 + *r2, "abab");
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_FALSE(rw.is_poisoned());
}

TEST(PoisonLocks, FailingWhileHoldingPoisonsAndTheCheckedFormReportsIt) {
  Mutex<int> mutex(0);
  fail_while_holding([&] { return mutex.lock(); });
  EXPECT_TRUE(mutex.is_poisoned());
  auto checked = mutex.try_lock_checked();
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is<PoisonError>());
  EXPECT_EQ(checked.error().message(), "poisoned lock: a thread failed while holding it");

  RwLock<int> read_poisoned(0);
  fail_while_holding([&] { return read_poisoned.read(); });
  EXPECT_FALSE(read_poisoned.try_write_checked());
  RwLock<int> write_poisoned(0);
  fail_while_holding([&] { return write_poisoned.write(); });
  EXPECT_FALSE(write_poisoned.try_read_checked());
}

TEST(PoisonLocks, LockTakenDuringAnUnrelatedUnwindIsNotPoisoned) {
  Mutex<int> mutex(0);
  struct LocksOnUnwind {
    Mutex<int>& m;
    ~LocksOnUnwind() { *m.lock() += 1; }
  };
  try {
    LocksOnUnwind on_unwind{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(*mutex.lock(), 1);
}

TEST(PoisonLocks, TryLockTakesAFreeLockAndNeverWaitsForAHeldOne) {
  Mutex<int> mutex(1);
  {
    auto guard = mutex.lock();
    bool taken = true;
    std::thread([&] { taken = mutex.try_lock().has_value(); }).join();
    EXPECT_FALSE(taken);
  }
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  **guard += 1;
  guard.reset();
  EXPECT_EQ(*mutex.lock(), 2);
}

using PoisonLocksDeathTest = ::testing::Test;

TEST_F(PoisonLocksDeathTest, TakingAPoisonedLockStopsWithTheCallersInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Mutex<int> mutex(0);
        fail_while_holding([&] { return mutex.lock(); });
        mutex.lock("acquiring the config mutex should not fail");
      },
      "acquiring the config mutex should not fail");
  EXPECT_DEATH(
      {
        RwLock<int> rw(0);
        fail_while_holding([&] { return rw.write(); });
        rw.read();
      },
      "a lock is never taken after a thread failed while holding it");
  EXPECT_DEATH(
      {
        Mutex<int> mutex(0);
        fail_while_holding([&] { return mutex.lock(); });
        (void)mutex.try_lock("trying the batch lock should not fail");
      },
      "trying the batch lock should not fail");
}

}  // namespace
