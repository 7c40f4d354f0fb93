#include <velko/network/gcc.hpp>
#include <velko/network/quic_bw.hpp>

#include <qurel/link_test/test_runtime.hpp>
#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qurel::sync::Watch;
namespace gcc = velko::network::gcc;
using gcc::Instant;

const Instant kGccStart = Instant{} + 1000s;

// An allocator driven by hand: events handled and flushes run at a fake `now`.
class Allocator {
 public:
  explicit Allocator(bool stabilizer) {
    auto [handle, task] = gcc::SharedGccTask::create(stabilizer, kGccStart);
    handle_.emplace(std::move(handle));
    task_.emplace(std::move(task));
  }

  Watch<std::uint32_t>::Receiver add(const std::string& name, std::uint32_t min, std::uint32_t max, float priority,
                                     std::uint32_t initial) {
    auto [actuator, receiver] = Watch<std::uint32_t>::make(initial);
    send(gcc::RegisterTrack{name, std::move(actuator), min, max, priority, initial});
    return receiver;
  }
  void send(gcc::GccEvent event) { task_->handle(std::move(event), now_); }
  void ceiling(std::uint32_t kbps) { send(gcc::TrunkCeiling{kbps}); }
  void flush() { task_->flush_actuator(now_); }
  void advance(std::chrono::milliseconds d) { now_ += d; }
  std::uint32_t current(const std::string& name) const { return task_->track(name)->current; }

  gcc::SharedGccHandle& handle() { return *handle_; }
  gcc::SharedGccTask& task() { return *task_; }
  Instant now() const { return now_; }

 private:
  std::optional<gcc::SharedGccHandle> handle_;
  std::optional<gcc::SharedGccTask> task_;
  Instant now_ = kGccStart;
};

TEST(GccAllocation, DividesTheCeilingByPriorityWithinTheBounds) {
  struct Row {
    const char* name;
    std::function<void(Allocator&)> setup;
    std::uint32_t want_a;
    std::uint32_t want_b;
  };
  auto ceiling = [](std::uint32_t kbps) { return [kbps](Allocator& a) { a.ceiling(kbps); }; };
  const Row rows[] = {
      {"ceiling 2,000", ceiling(2000), 650, 1350},
      {"ceiling 500: minimums do not fit", ceiling(500), 125, 375},
      {"ceiling 5,000: both at their maximum", ceiling(5000), 2000, 2000},
      {"external 1,000 under a requested 3,000",
       [](Allocator& a) {
         a.handle().ceiling_authority().set_external(1000);
         a.ceiling(3000);
       },
       400, 600},
      {"external 4,000 over a requested 3,000",
       [](Allocator& a) {
         a.handle().ceiling_authority().set_external(4000);
         a.ceiling(3000);
       },
       1000, 2000},
      {"pressure: 1,001 gives 801",
       [](Allocator& a) {
         a.send(gcc::PressureFlag{true});
         a.ceiling(1001);
       },
       351, 450},
      {"priority sum of zero is a no-op",
       [](Allocator& a) {
         a.send(gcc::RegisterTrack{"a", Watch<std::uint32_t>::make(2000).first, 300, 2000, 0.0f, 2000});
         a.send(gcc::RegisterTrack{"b", Watch<std::uint32_t>::make(2000).first, 300, 2000, 0.0f, 2000});
         a.ceiling(500);
       },
       2000, 2000},
  };
  for (const Row& r : rows) {
    Allocator a(false);
    auto ra = a.add("a", 300, 2000, 1.0f, 2000);
    auto rb = a.add("b", 300, 2000, 3.0f, 2000);
    r.setup(a);
    EXPECT_EQ(a.current("a"), r.want_a) << r.name;
    EXPECT_EQ(a.current("b"), r.want_b) << r.name;
    EXPECT_EQ(ra.borrow(), r.want_a) << r.name;
    EXPECT_EQ(rb.borrow(), r.want_b) << r.name;
  }
}

TEST(GccAllocation, WireOverheadWidensTheWireBoundsNotTheEncoderMaximum) {
  struct Row {
    const char* name;
    float factor;
    std::uint32_t ceiling;
    std::uint32_t want;
  };
  const Row rows[] = {
      {"1.25 under a large ceiling", 1.25f, 5000, 2000},
      {"1.25 under 1,000", 1.25f, 1000, 800},
      {"0.8 counts as 1.0", 0.8f, 1000, 1000},
      {"NaN counts as 1.0", std::nanf(""), 1000, 1000},
  };
  for (const Row& r : rows) {
    Allocator a(false);
    a.add("a", 300, 2000, 1.0f, 2500);
    a.send(gcc::WireOverhead{"a", r.factor});
    a.ceiling(r.ceiling);
    EXPECT_EQ(a.current("a"), r.want) << r.name;
  }
  Allocator a(false);
  a.add("a", 1000, 1000, 1.0f, 1000);
  a.add("b", 1000, 2000, 1.0f, 2000);
  a.send(gcc::WireOverhead{"b", 1.25f});
  EXPECT_EQ(a.task().status_line(), "total=3000kbps across 2 tracks [a=1000kbps, b=2000kbps,wire=1.25x]");
}

TEST(GccAllocation, WaterFillRules) {
  using gcc::WireBounds;
  struct Row {
    const char* name;
    std::vector<WireBounds> tracks;
    std::uint64_t budget;
    std::vector<std::uint64_t> want;
  };
  const Row rows[] = {
      {"zero weight still gets 1 per pass", {{0, 10, 0.0f}, {0, 10, 1.0f}}, 5, {1, 4}},
      {"NaN weight counts as zero", {{0, 10, std::nanf("")}, {0, 10, 1.0f}}, 5, {1, 4}},
      {"remainders go out 1 at a time", {{0, 100, 1.0f}, {0, 100, 1.0f}, {0, 100, 1.0f}}, 10, {4, 3, 3}},
      {"every track at its maximum", {{5, 10, 1.0f}, {5, 10, 1.0f}}, 1000, {10, 10}},
      {"no tracks", {}, 1000, {}},
      {"a minimum above the maximum", {{50, 10, 1.0f}, {0, 100, 1.0f}}, 1000, {50, 60}},
      {"a huge budget", {{0, std::numeric_limits<std::uint32_t>::max(), 1.0f}}, std::numeric_limits<std::uint64_t>::max(),
       {std::numeric_limits<std::uint32_t>::max()}},
  };
  for (const Row& r : rows) EXPECT_EQ(gcc::bounded_wire_allocations(r.tracks, r.budget), r.want) << r.name;
}

TEST(GccDirectActuator, CutsAtOnceAndRaisesByTenPercent) {
  Allocator a(false);
  auto r = a.add("a", 0, 5000, 1.0f, 1000);
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 3; ++i) {
    a.ceiling(3000);
    seen.push_back(r.borrow());
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1100, 1210, 1331}));
  a.ceiling(400);
  EXPECT_EQ(r.borrow(), 400u) << "a cut applies at once";
  a.ceiling(300);
  a.add("b", 0, 5000, 1.0f, 100);
  a.send(gcc::DeregisterTrack{"a"});
  a.ceiling(300);
  EXPECT_EQ(a.current("b"), 150u) << "a raise is at least 50 kbps";
}

TEST(GccStabilisedActuator, CutWaitsHalfASecondPendingAndOneSecondSinceTheLastChange) {
  struct Row {
    const char* name;
    std::chrono::milliseconds idle_before;  // since registration, before the cut is asked for
    std::chrono::milliseconds not_yet;
    std::chrono::milliseconds applied_at;  // after the cut was asked for
  };
  const Row rows[] = {
      {"one second since the change decides", 0ms, 999ms, 1000ms},
      {"half a second pending decides", 2000ms, 499ms, 500ms},
  };
  for (const Row& row : rows) {
    Allocator a(true);
    auto r = a.add("a", 0, 5000, 1.0f, 1000);
    a.advance(row.idle_before);
    const Instant asked = a.now();
    a.ceiling(800);
    a.flush();
    a.advance(row.not_yet);
    a.flush();
    EXPECT_EQ(a.current("a"), 1000u) << row.name;
    a.advance(row.applied_at - row.not_yet);
    a.flush();
    EXPECT_EQ(a.current("a"), 800u) << row.name;
    EXPECT_EQ(r.borrow(), 800u) << row.name;
    EXPECT_EQ(a.now() - asked, row.applied_at);
  }
}

TEST(GccStabilisedActuator, EmergencyCutGoesAtTheNextFlush) {
  Allocator a(true);
  auto r = a.add("a", 0, 5000, 1.0f, 1000);
  a.ceiling(600);
  EXPECT_EQ(r.borrow(), 1000u) << "an allocation only records what is wanted";
  a.flush();
  EXPECT_EQ(r.borrow(), 600u);
}

TEST(GccStabilisedActuator, RaiseClimbsOneStepEveryThreeSeconds) {
  Allocator a(true);
  auto r = a.add("a", 0, 5000, 1.0f, 1000);
  a.ceiling(3000);
  std::vector<std::pair<std::chrono::milliseconds, std::uint32_t>> steps;
  for (auto t = 0ms; t <= 9500ms; t += 100ms) {
    a.flush();
    if (steps.empty() ? r.borrow() != 1000u : r.borrow() != steps.back().second) steps.emplace_back(t, r.borrow());
    a.advance(100ms);
  }
  using P = std::pair<std::chrono::milliseconds, std::uint32_t>;
  EXPECT_EQ(steps, (std::vector<P>{{3000ms, 1100}, {6000ms, 1210}, {9000ms, 1331}}));
}

TEST(GccStabilisedActuator, DueChangesGoOnePerHundredMillisecondsEmergencyFirst) {
  Allocator a(true);
  // Priorities 4 and 3 of 1,400 kbps: "b" wants 800 (a cut), "c" 600 (an emergency).
  auto rb = a.add("b", 0, 5000, 4.0f, 1000);
  auto rc = a.add("c", 0, 5000, 3.0f, 1000);
  a.advance(2000ms);
  a.ceiling(1400);
  a.advance(500ms);
  a.flush();
  EXPECT_EQ(rc.borrow(), 600u);
  EXPECT_EQ(rb.borrow(), 1000u);
  a.advance(99ms);
  a.flush();
  EXPECT_EQ(rb.borrow(), 1000u);
  a.advance(1ms);
  a.flush();
  EXPECT_EQ(rb.borrow(), 800u);
}

TEST(GccTracks, RegistrationAloneChangesNoBitrateAndNothingAllocatesBeforeACeiling) {
  qurel::link_test::TestRuntime rt;
  Allocator a(false);
  auto first = a.add("a", 0, 5000, 1.0f, 1000);
  a.send(gcc::Reallocate{});
  a.send(gcc::PressureFlag{true});
  a.send(gcc::WireOverhead{"a", 2.0f});
  a.send(gcc::WireOverhead{"unknown", 2.0f});
  EXPECT_FALSE(first.has_changed());
  EXPECT_EQ(a.current("a"), 1000u);

  // Registering the name again replaces the entry: the old actuator's reader sees it closed.
  auto second = a.add("a", 0, 5000, 1.0f, 700);
  auto closed = rt.block_on(first.changed());
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is<qurel::sync::WatchClosed>());
  EXPECT_EQ(a.task().track_count(), 1u);

  // The first ceiling allocates, with the pressure recorded before it: 80 % of 500.
  a.ceiling(500);
  EXPECT_EQ(second.borrow(), 400u);

  a.send(gcc::DeregisterTrack{"a"});
  EXPECT_EQ(a.task().track_count(), 0u);
  auto gone = rt.block_on(second.changed());
  ASSERT_TRUE(gone.has_value()) << "the last value is still unseen";
  EXPECT_FALSE(rt.block_on(second.changed()).has_value());
}

TEST(GccTracks, LossRateReachesTheHandlesWatch) {
  Allocator a(false);
  a.send(gcc::LossRate{0.25f});
  EXPECT_EQ(a.handle().loss_rate().borrow(), 0.25f);
}

TEST(GccTask, EventsQueuedBeforeATickAreAllHandledInIt) {
  Allocator a(false);
  auto [sa, ra] = Watch<std::uint32_t>::make(2000);
  auto [sb, rb] = Watch<std::uint32_t>::make(2000);
  gcc::SharedGccHandle handle = a.handle();
  EXPECT_TRUE(handle.try_send(gcc::RegisterTrack{"a", std::move(sa), 300, 2000, 1.0f, 2000}));
  EXPECT_TRUE(handle.try_send(gcc::RegisterTrack{"b", std::move(sb), 300, 2000, 3.0f, 2000}));
  EXPECT_TRUE(handle.try_send(gcc::WireOverhead{"ghost", 3.0f}));
  EXPECT_TRUE(handle.try_send(gcc::TrunkCeiling{2000}));
  a.task().on_tick(a.now());
  EXPECT_EQ(ra.borrow(), 650u);
  EXPECT_EQ(rb.borrow(), 1350u);
  EXPECT_EQ(a.task().status_line(), "total=2000kbps across 2 tracks [a=650kbps, b=1350kbps]");
}

TEST(GccTask, FullChannelDropsAtTheSender) {
  Allocator a(false);
  for (std::size_t i = 0; i < gcc::EVENT_CAPACITY; ++i) ASSERT_TRUE(a.handle().try_send(gcc::Reallocate{}));
  EXPECT_FALSE(a.handle().try_send(gcc::TrunkCeiling{100}));
  a.task().on_tick(a.now());
  EXPECT_TRUE(a.handle().try_send(gcc::TrunkCeiling{100}));
}

TEST(GccTask, StatusLineEveryFiveSeconds) {
  qurel::log::CaptureSink logs;
  Allocator a(false);
  a.add("a", 0, 5000, 1.0f, 1000);
  a.advance(4999ms);
  a.task().on_tick(a.now());
  EXPECT_FALSE(logs.contains("SharedGccTask: total="));
  a.advance(1ms);
  a.task().on_tick(a.now());
  EXPECT_TRUE(logs.contains("SharedGccTask: total=1000kbps across 1 tracks [a=1000kbps]"));
}

TEST(GccStabilizer, ReadFromTheEnvironmentOnce) {
  struct Row {
    const char* value;  // nullptr: unset
    bool want;
  };
  const Row rows[] = {
      {nullptr, true}, {"", true},     {"   ", true},  {"1", true},     {"yes", true},     {"offf", true},
      {"0", false},    {"No", false},  {"off", false}, {"FALSE", false}, {" off\t", false}, {"\n0 ", false},
  };
  for (const Row& r : rows) {
    if (r.value) {
      ::setenv("VELKO_GCC_ACTUATOR_STABILIZER", r.value, 1);
    } else {
      ::unsetenv("VELKO_GCC_ACTUATOR_STABILIZER");
    }
    qurel::log::CaptureSink logs;
    auto [handle, task] = gcc::SharedGccTask::create(kGccStart);
    EXPECT_EQ(task.stabilizer(), r.want) << (r.value ? r.value : "unset");
    EXPECT_TRUE(logs.contains(std::string("SharedGccTask: encoder actuator stabilizer ") +
                              (r.want ? "enabled" : "disabled") +
                              " (set VELKO_GCC_ACTUATOR_STABILIZER=0 to disable)"));
  }
  ::unsetenv("VELKO_GCC_ACTUATOR_STABILIZER");
}

TEST(QuicBwPresence, FlagFollowsWhetherAnyTrackHasSubscribers) {
  namespace quic_bw = velko::network::quic_bw;
  auto flag = quic_bw::track_subscribers_flag();
  const bool initially = flag.borrow();
  ASSERT_FALSE(initially) << "no other test leaves a track subscribed";
  quic_bw::set_track_subscribers("presence-a", true);
  quic_bw::set_track_subscribers("presence-b", true);
  EXPECT_TRUE(flag.borrow());
  flag.mark_seen();
  quic_bw::set_track_subscribers("presence-a", false);
  EXPECT_TRUE(flag.borrow());
  EXPECT_FALSE(flag.has_changed()) << "the same outcome leaves the watch alone";
  quic_bw::set_track_subscribers("presence-b", false);
  EXPECT_FALSE(flag.borrow());
  flag.mark_seen();
  quic_bw::set_track_subscribers("presence-b", false);
  quic_bw::set_track_subscribers("presence-never", false);
  EXPECT_FALSE(flag.has_changed());
}

TEST(QuicBwPresence, ConcurrentCallersLeaveTheFlagMatchingTheTable) {
  namespace quic_bw = velko::network::quic_bw;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string name = "race-" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        quic_bw::set_track_subscribers(name, true);
        quic_bw::set_track_subscribers(name, false);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(quic_bw::track_subscribers_flag().borrow());
}

}  // namespace
