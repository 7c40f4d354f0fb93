#include <qurel/log/capture_sink.hpp>
#include <qurel/shm/metadata_storage.hpp>
#include <qurel/shm/periodic_task.hpp>
#include <qurel/shm/watchdog_confirmator.hpp>
#include <qurel/shm/watchdog_validator.hpp>
#include <qurel/test_support/eventually.hpp>

#include "shm_test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>

namespace qurel::shm {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

class WatchdogTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    auto allocated = storage_->allocate();
    ASSERT_TRUE(allocated);
    chunk_.emplace(std::move(*allocated));
  }
  void TearDown() override {
    chunk_.reset();
    set_schedparam_for_tests(nullptr);
    StorageTest::TearDown();
  }

  const OwnedMetadataDescriptor& chunk() const { return chunk_->descriptor(); }
  bool invalidated() const { return chunk().header().watchdog_invalidated.load(); }

  // Waits until `validator` completed `passes` more validations.
  static void await_validations(const WatchdogValidator& validator, std::uint64_t passes) {
    const auto target = validator.validations() + passes;
    ASSERT_TRUE(eventually([&] { return validator.validations() >= target; }, 30s));
  }

  std::optional<AllocatedMetadataDescriptor> chunk_;
};

// A validation pass may be under way when a test reads the count; the passes that start
// afterwards are what the guarantees count, hence one more.
constexpr std::uint64_t kInFlightPass = 1;

// A held chunk stays valid only while its confirming thread runs at least once between two
// validation passes. On a loaded machine (a sanitized suite at twice the cores, memory being
// reclaimed) a thread can be held back for far more than the 50 ms the default periods leave
// between them, and a held chunk was then taken for abandoned: the validation periods of these
// tests leave the confirmations a few hundred milliseconds.
constexpr auto kValidation = 300ms;
constexpr auto kConfirmation = 25ms;
// The peer process confirms with the global confirmator's own 50 ms.
constexpr auto kValidationOfAPeersChunk = 500ms;

TEST_F(WatchdogTest, LocalHandlesKeepAChunkValidAndTheLastDropLetsItBeInvalidated) {
  WatchdogConfirmator confirmator(kConfirmation);
  WatchdogValidator validator(kValidation);
  validator.add(chunk());
  std::optional<ConfirmedDescriptor> first(confirmator.add(chunk()));
  std::optional<ConfirmedDescriptor> second(confirmator.add(chunk()));
  await_validations(validator, 5);
  EXPECT_FALSE(invalidated());

  first.reset();  // added twice, removed once: still confirmed
  const auto runs = confirmator.runs();
  ASSERT_TRUE(eventually([&] { return confirmator.runs() >= runs + 2; }));
  await_validations(validator, 4);
  EXPECT_FALSE(invalidated());

  second.reset();
  const auto took_removal = confirmator.runs() + 2;  // a run in progress may have missed it
  ASSERT_TRUE(eventually([&] { return confirmator.runs() >= took_removal; }));
  await_validations(validator, 2 + kInFlightPass);
  EXPECT_TRUE(invalidated());
}

TEST_F(WatchdogTest, AKilledHolderStopsConfirmingAndTheAllocatorInvalidatesTheChunk) {
  const auto reference = chunk().to_descriptor();
  testing::PeerProcess holder({"confirm", std::to_string(reference.id), std::to_string(reference.index)});
  ASSERT_EQ(holder.read_line(), "confirmed");
  WatchdogValidator validator(kValidationOfAPeersChunk);
  validator.add(chunk());
  await_validations(validator, 5);  // only the peer confirms it
  EXPECT_FALSE(invalidated());

  holder.kill_now();
  await_validations(validator, 2 + kInFlightPass);
  EXPECT_TRUE(invalidated());
}

TEST_F(WatchdogTest, TheThreadsAreWokenOnlyWhenHalfTheirChannelIsQueued) {
  // Periods of an hour: after its first run each thread waits, taking nothing until woken.
  WatchdogConfirmator confirmator(1h);
  WatchdogValidator validator(1h);
  ASSERT_TRUE(eventually([&] { return confirmator.runs() == 1 && validator.validations() == 1; }));

  std::vector<ConfirmedDescriptor> handles;
  handles.reserve(32769);
  for (int i = 0; i < 32768; ++i) {
    handles.push_back(confirmator.add(chunk()));
  }
  EXPECT_EQ(confirmator.wakeups(), 0u);
  handles.push_back(confirmator.add(chunk()));
  EXPECT_EQ(confirmator.wakeups(), 1u);

  chunk().confirm_watchdog();
  for (int i = 0; i < 65536; ++i) {
    validator.add(chunk());
  }
  EXPECT_EQ(validator.wakeups(), 0u);
  validator.add(chunk());
  EXPECT_EQ(validator.wakeups(), 1u);
  // The wake-up goes out before its own transaction is queued: the thread takes at least
  // the ones before it.
  ASSERT_TRUE(eventually([&] { return validator.transactions_taken() >= 65536; }));
  // The wake-up only took transactions in: no validation ran, the bit is still set.
  EXPECT_EQ(validator.validations(), 1u);
  EXPECT_NE(chunk().watchdog_word().load() & chunk().watchdog_mask(), 0u);
  EXPECT_FALSE(invalidated());
}

TEST_F(WatchdogTest, ConcurrentFirstAddsOfASegmentKeepExactlyTheLiveHandlesConfirmed) {
  auto bit_set = [&] { return (chunk().watchdog_word().load() & chunk().watchdog_mask()) != 0; };
  // After the thread took everything queued so far: clear the bit, and report whether the
  // thread's next run set it again.
  auto thread_confirms = [&](WatchdogConfirmator& confirmator) {
    const auto settled = confirmator.runs() + 2;
    EXPECT_TRUE(eventually([&] { return confirmator.runs() >= settled; }));
    (void)chunk().validate_watchdog();
    const auto next = confirmator.runs() + 2;
    EXPECT_TRUE(eventually([&] { return confirmator.runs() >= next; }));
    return bit_set();
  };
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    WatchdogConfirmator confirmator(5ms);  // fresh: every round races for the segment's first add
    std::vector<std::optional<ConfirmedDescriptor>> handles(kThreads);
    {
      std::latch start(kThreads);
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          handles[i].emplace(confirmator.add(chunk()));
        });
      }
    }
    for (int i = 0; i < kThreads; ++i) {
      if (i != round % kThreads) {
        handles[i].reset();
      }
    }
    EXPECT_TRUE(thread_confirms(confirmator)) << "the surviving handle is confirmed by the thread";
    handles[round % kThreads].reset();
    EXPECT_FALSE(thread_confirms(confirmator)) << "no handle is left";
  }
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

std::atomic<int> g_highest_accepted{0};
// Refuses real-time scheduling, and any priority above g_highest_accepted.
int refuse_real_time(pthread_t thread, int policy, const sched_param* param) {
  if (policy == SCHED_FIFO || param->sched_priority > g_highest_accepted.load()) {
    return EPERM;
  }
  return ::pthread_setschedparam(thread, policy, param);
}

TEST_F(WatchdogTest, WarnsWithTheHighestAcceptedPriorityWhenRealTimeIsRefusedAndNamesTheThreads) {
  set_schedparam_for_tests(refuse_real_time);
  const std::string rest =
      "This is not an hard error and it can be safely ignored under normal operating conditions. Though the SHM "
      "subsystem may experience some timeouts in case of an heavy congested system where this watchdog thread may not "
      "be scheduled at the required frequency.";
  const std::string head = "\"Watchdog Validator\": error setting scheduling priority for thread: Operation not "
                           "permitted, will run with ";
  struct Case {
    const char* name;
    int policy;
    int priority;
    int highest_accepted;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"normal policy", SCHED_OTHER, 0, 0, head + "priority 0. " + rest},
      {"nothing accepted", SCHED_OTHER, 0, -1, head + rest},
      {"round-robin policy topping out below 98", SCHED_RR, 1, 42, head + "priority 42. " + rest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sched_param param{};
    param.sched_priority = c.priority;
    if (::pthread_setschedparam(::pthread_self(), c.policy, &param) != 0) {
      GTEST_SKIP() << "this process may not take a real-time policy (needs CAP_SYS_NICE), so the case '" << c.name
                   << "' cannot be set up";
    }
    g_highest_accepted = c.highest_accepted;
    log::CaptureSink sink;
    {
      WatchdogValidator validator(1h);  // inherits this thread's policy
      sched_param normal{};
      ASSERT_EQ(::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal), 0);
      EXPECT_TRUE(eventually([&] { return sink.contains("error setting scheduling priority"); }));
      EXPECT_TRUE(sink.contains(c.warning)) << sink.lines().back().text;
    }
  }
}

TEST_F(WatchdogTest, TheThreadsCarryTheirNamesCutToFifteenCharacters) {
  WatchdogConfirmator confirmator(1h);
  WatchdogValidator validator(1h);
  ASSERT_TRUE(eventually([&] { return confirmator.runs() == 1 && validator.validations() == 1; }));
  auto names = thread_names();
  EXPECT_TRUE(names.contains("Watchdog Confir"));
  EXPECT_TRUE(names.contains("Watchdog Valida"));
}

TEST(PeriodicTaskTest, ABodyThatTakesTheWholePeriodIsReportedAsAnOverrun) {
  log::CaptureSink sink;
  std::atomic<int> runs{0};
  {
    PeriodicTask task("slow body", 5ms, [&] {
      std::this_thread::sleep_for(6ms);
      ++runs;
    }, [] {});
    EXPECT_TRUE(eventually([&] { return runs.load() >= 2; }));
  }
  const auto lines = sink.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const log::CapturedLine& line) {
    return line.level == log::Level::error && line.target == "qurel_shm::watchdog::periodic_task" &&
           line.text == "\"slow body\": timer overrun";
  }));
}

TEST(PeriodicTaskTest, AWakeUpRunsTheWakeWorkBetweenPeriodsAndDroppingStopsTheThread) {
  std::atomic<int> runs{0};
  std::atomic<int> woken{0};
  {
    PeriodicTask task("woken", 1h, [&] { ++runs; }, [&] { ++woken; });
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    task.waker()->wake();
    EXPECT_TRUE(eventually([&] { return woken.load() == 1; }));
    EXPECT_EQ(runs.load(), 1);
  }  // joins at once although the period is an hour
  // A joined thread may stay listed under /proc a little longer (it is reaped after it wakes
  // the joiner).
  EXPECT_TRUE(eventually([] { return thread_names().count("woken") == 0; }));
}

}  // namespace
}  // namespace qurel::shm
