#include <velko/core/internal/global_time_syncs.hpp>
#include <velko/core/test_support/loopback_pair.hpp>
#include <velko/core/time_sync.hpp>

#include <qurel/runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace global_time_syncs_test {
namespace {

using velko::core::GlobalTimeSyncGuard;
using velko::core::TimeSync;
using velko::core::internal::GlobalTimeSyncs;
using velko::core::test_support::LoopbackPair;

// Time syncs on one session of a pair (their relay queries find no time service: they stay
// unsynced, which the registry does not look at), and a registry of the test's own.
class Registry : public ::testing::Test {
 protected:
  TimeSync sync() {
    return TimeSync::start(pair_.second(), qurel::runtime::executor(qurel::runtime::QRuntime::Net));
  }

  LoopbackPair pair_;
  GlobalTimeSyncs registry_;
};

TEST_F(Registry, IsEmptyUntilTheFirstInstallation) {
  EXPECT_EQ(registry_.current(), std::nullopt);
  const TimeSync a = sync();
  registry_.install(a);
  EXPECT_EQ(registry_.current(), a);
}

TEST_F(Registry, APlaceholderHidesOlderTimeSyncsUntilItsGuardGoes) {
  const TimeSync a = sync();
  registry_.install(a);
  {
    const GlobalTimeSyncGuard guard = registry_.install_unsynchronized();
    EXPECT_EQ(registry_.current(), std::nullopt);
  }
  EXPECT_EQ(registry_.current(), a);
}

TEST_F(Registry, ATimeSyncInstalledAfterAPlaceholderIsCurrentSyncedOrNot) {
  const GlobalTimeSyncGuard guard = registry_.install_unsynchronized();
  const TimeSync a = sync();
  registry_.install(a);
  ASSERT_EQ(registry_.current(), a);
  EXPECT_FALSE(registry_.current()->synced());
}

TEST_F(Registry, InstallingAgainMovesTheEntryToTheNewestPlace) {
  const TimeSync a = sync();
  const TimeSync b = sync();
  registry_.install(a);
  registry_.install(a);
  EXPECT_EQ(registry_.size(), 1u);
  registry_.install(b);
  EXPECT_EQ(registry_.current(), b);
  registry_.install(a);
  EXPECT_EQ(registry_.size(), 2u);
  EXPECT_EQ(registry_.current(), a);
}

TEST_F(Registry, ReleasingTheNewestMakesTheNextOlderLiveEntryCurrent) {
  const TimeSync a = sync();
  std::optional<TimeSync> b = sync();
  std::optional<TimeSync> c = sync();
  registry_.install(a);
  registry_.install(*b);
  registry_.install(*c);
  b.reset();  // dead, but not at the newest end: it stays until the next installation
  EXPECT_EQ(registry_.current(), *c);
  EXPECT_EQ(registry_.size(), 3u);
  c.reset();
  EXPECT_EQ(registry_.current(), a);  // c and then b went at this lookup
  EXPECT_EQ(registry_.size(), 1u);
  const GlobalTimeSyncGuard guard = registry_.install_unsynchronized();
  EXPECT_EQ(registry_.size(), 2u);
}

TEST_F(Registry, DeadEntriesLeaveAtTheNextInstallation) {
  const TimeSync a = sync();
  std::optional<TimeSync> b = sync();
  const TimeSync c = sync();
  registry_.install(a);
  registry_.install(*b);
  registry_.install(c);
  b.reset();
  registry_.install(a);
  EXPECT_EQ(registry_.size(), 2u);  // c, a
  EXPECT_EQ(registry_.current(), a);
}

}  // namespace
}  // namespace global_time_syncs_test
