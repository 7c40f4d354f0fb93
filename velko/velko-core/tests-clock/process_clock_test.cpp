// The process-wide fabric clock through its free functions. Its registry is made by the first
// installation and lives until the process ends, so these cases run in a program of their own,
// the case before any installation first.
#include <velko/core/internal/global_time_syncs.hpp>
#include <velko/core/test_support/loopback_pair.hpp>
#include <velko/core/test_support/relay_time_standin.hpp>
#include <velko/core/time_sync.hpp>

#include <qurel/runtime/runtime.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace process_clock_test {
namespace {

using namespace std::chrono_literals;
using qurel::test_support::eventually;
using velko::core::GlobalTimeSyncGuard;
using velko::core::TimeSync;
using velko::core::internal::GlobalTimeSyncs;
using velko::core::test_support::fabric_offset_miss;
using velko::core::test_support::LoopbackPair;
using velko::core::test_support::RelayTimeStandIn;
namespace time_sync = velko::core::time_sync;

// The process clock reads the wall clock: between two readings taken around it.
void expect_wall_clock() {
  const std::uint64_t before = time_sync::local_us();
  const std::uint64_t fabric = time_sync::fabric_now_us();
  const std::uint64_t after = time_sync::local_us();
  EXPECT_GE(fabric, before);
  EXPECT_LE(fabric, after);
  EXPECT_FALSE(time_sync::synced());
  EXPECT_EQ(time_sync::fabric_now_us_if_synced(), std::nullopt);
}

TEST(ProcessClock, BeforeAnyInstallationAnswersFromTheWallClockAndCreatesNothing) {
  ASSERT_EQ(GlobalTimeSyncs::process(), nullptr) << "this case must run first in its process";
  expect_wall_clock();
  EXPECT_EQ(time_sync::health(), std::nullopt);
  EXPECT_EQ(time_sync::global_time_sync(), std::nullopt);
  EXPECT_EQ(GlobalTimeSyncs::process(), nullptr);
}

TEST(ProcessClock, AnswersFromTheNewestLiveTimeSync) {
  LoopbackPair pair;
  RelayTimeStandIn standin(pair.first(), {.offset = 2500ms});
  std::optional<TimeSync> sync =
      TimeSync::start(pair.second(), qurel::runtime::executor(qurel::runtime::QRuntime::Net));
  sync->install_global();
  EXPECT_EQ(time_sync::global_time_sync(), *sync);
  ASSERT_TRUE(eventually([] { return time_sync::synced(); }));
  ASSERT_TRUE(time_sync::fabric_now_us_if_synced());
  EXPECT_EQ(fabric_offset_miss([] { return time_sync::fabric_now_us_if_synced().value_or(0); }, sync->best_rtt_us(),
                               2500ms),
            std::nullopt);
  ASSERT_TRUE(time_sync::health());
  EXPECT_TRUE(time_sync::health()->synced);
  {
    const GlobalTimeSyncGuard placeholder = GlobalTimeSyncGuard::install_unsynchronized();
    SCOPED_TRACE("behind a placeholder");
    expect_wall_clock();
    EXPECT_EQ(time_sync::health(), std::nullopt);
  }
  EXPECT_TRUE(time_sync::synced());
  sync.reset();
  // The task may hold the state for the moment of a sample's writes.
  ASSERT_TRUE(eventually([] { return !time_sync::global_time_sync(); }));
  SCOPED_TRACE("once the time sync went");
  expect_wall_clock();
}

}  // namespace
}  // namespace process_clock_test
