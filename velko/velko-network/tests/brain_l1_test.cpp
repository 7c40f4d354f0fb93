// The level-1 controller: its ladders, the repair rate and window, the budget and its split,
// the resolution and frame-rate ladders over time (pure ticks at injected instants, a broker
// with registered fake tracks, a store for the recorded actions), and its task on a watch.
#include <velko/network/brain_l1.hpp>

#include <qurel/link_test/test_runtime.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace brain_l1_test {
namespace {

using namespace std::chrono_literals;
namespace l1 = velko::network::brain_l1;
namespace lv = velko::network::levers;
namespace ns = velko::network::network_state;
using Levers = std::vector<lv::LeverCommand>;
using Regime = velko::network::network_forecast::NetworkRegime;

const l1::Instant t0 = l1::Instant{} + 1000s;

TEST(Ladders, FrameRateRungs) {
  const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> rows = {
      {0, {30}}, {24, {24}}, {30, {30}}, {45, {45, 30}}, {60, {60, 40, 30}}, {90, {90, 60, 45, 30}}};
  for (const auto& [base, rungs] : rows) EXPECT_EQ(l1::fps_ladder(base), rungs) << base;
}

TEST(Ladders, ResolutionRungsKeepTheAspect) {
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Row {
    std::uint32_t w, h;
    std::uint8_t layout;
    Sizes rungs;
  };
  const std::vector<Row> rows = {
      {1280, 720, 0, {{1280, 720}, {864, 486}, {640, 360}, {416, 234}}},
      {640, 480, 0, {{640, 480}, {424, 318}, {320, 240}, {216, 162}}},
      {1920, 1080, 0, {{1920, 1080}, {1280, 720}, {960, 540}, {640, 360}}},
      {3840, 1080, 1, {{3840, 1080}, {2560, 720}, {1920, 540}, {1280, 360}}},
      {17, 17, 0, {}},
      {1921, 1080, 0, {}},
      {1922, 1080, 1, {}},
      {14, 720, 0, {}},
  };
  for (const Row& row : rows) {
    Sizes got;
    for (const l1::ResolutionRung& r : l1::build_resolution_ladder(row.w, row.h, row.layout)) {
      got.emplace_back(r.width, r.height);
      EXPECT_EQ(r.padded_width % 16, 0u);
      EXPECT_GE(r.padded_width, r.width);
      EXPECT_LT(r.padded_width - r.width, 16u);
      EXPECT_EQ(r.padded_height % 16, 0u);
    }
    EXPECT_EQ(got, row.rungs) << row.w << "x" << row.h;
  }
  EXPECT_EQ(l1::build_resolution_ladder(1280, 720, 0)[1].padded_height, 496u);

  qurel::log::CaptureSink logs;
  ns::NetworkSignals signals;
  const l1::L1Controller controller({{.name = "odd", .source_geometry = std::pair{1921u, 1080u}}, {.name = "none"}}, 8,
                                    30, signals);
  EXPECT_TRUE(logs.contains("[brain-l1] track 'odd' has invalid 4:2:0 source geometry [1921, 1080]; automatic "
                            "resolution adaptation is disabled for this track. Use even dimensions of at least 16x16."));
  EXPECT_TRUE(logs.contains("[brain-l1] track 'none' has no stable source geometry;"));
}

// A controller over fake tracks registered with a broker, and a state to tick it with.
struct Loop {
  std::shared_ptr<lv::VideoLeverBroker> broker = lv::VideoLeverBroker::create();
  ns::NetworkSignals signals;
  std::vector<std::shared_ptr<lv::LeverMailbox>> mailboxes;
  std::optional<l1::L1Controller> controller;
  ns::NetworkState state;

  Loop(std::vector<l1::TrackBudget> tracks, std::uint64_t window = 8, std::uint32_t base_fps = 30,
       bool register_all = true) {
    for (const auto& t : tracks) {
      if (register_all) mailboxes.push_back(broker->register_track(t.name));
    }
    controller.emplace(std::move(tracks), window, base_fps, signals);
    state.validity.forecast_active = true;
    state.validity.arq_valid = true;
    state.ceiling_kbps = 10'000;
    state.wire_mode = "reliable";
  }
  void tick(l1::Instant at) { controller->tick(state, *broker, at); }
  Levers take(std::size_t i = 0) { return mailboxes[i]->take(); }
  ns::BrainActions actions() { return signals.external_snapshot_at(std::chrono::steady_clock::now()).actions; }
};

l1::TrackBudget track(std::string name, std::uint32_t max_kbps = 4000, std::uint32_t floor_kbps = 200) {
  return {.name = std::move(name), .min_kbps = floor_kbps, .max_kbps = max_kbps, .floor_kbps = floor_kbps};
}

TEST(RepairRate, CleanPathTakesTheSmallestRate) {
  Loop loop({track("a")});
  loop.state.wire_mode = "datagram";
  qurel::log::CaptureSink logs;
  loop.tick(t0);
  EXPECT_EQ(loop.controller->repair_rate(), 0.1f);
  const Levers got = loop.take();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), lv::LeverCommand(lv::SetBitrate{4000}));
  EXPECT_NE(std::find(got.begin(), got.end(), lv::LeverCommand(lv::SetRepairRate{0.1f})), got.end());
  EXPECT_TRUE(logs.contains("[brain-l1] repair_rate 0.00 -> 0.10 (loss=0.000 nack_loss=-1.000 burst[p95=0 max=0] "
                            "defect=0.00 path=floor)"));
  EXPECT_EQ(loop.actions().repair_rate, 0.1f);
}

TEST(RepairRate, BurstsBeyondEveryRateGrowTheWindow) {
  Loop loop({track("a")});
  loop.state.wire_mode = "datagram";
  loop.state.burst.max_run = 8;
  qurel::log::CaptureSink logs;
  loop.tick(t0);
  EXPECT_EQ(loop.controller->repair_rate(), 1.5f);
  EXPECT_TRUE(logs.contains(" path=floor W-GROW-NEEDED)"));
  EXPECT_EQ(loop.controller->window(), 16u) << "no earlier change: the window doubles at once";
  EXPECT_TRUE(logs.contains("[brain-l1] window -> 16 (L2 burst lever)"));
  EXPECT_EQ(loop.actions().window, 16);

  // At 16, 1.0 and 1.5 cover a burst of 8; the cheaper 1.0 wins and growth is not needed.
  loop.take();
  loop.tick(t0 + 1s);
  EXPECT_EQ(loop.controller->repair_rate(), 1.0f);
  EXPECT_EQ(loop.controller->window(), 16u) << "the burst still blocks the shrink";

  // A window of 8 cannot double again within 3 s of its last change.
  Loop slow({track("a")}, 4);
  slow.state.wire_mode = "datagram";
  slow.state.burst.max_run = 8;
  slow.tick(t0);
  EXPECT_EQ(slow.controller->window(), 8u);
  slow.tick(t0 + 2999ms);
  EXPECT_EQ(slow.controller->window(), 8u);
  slow.tick(t0 + 3s);
  EXPECT_EQ(slow.controller->window(), 16u);

  // Once bursts are gone the window halves back to its base, at most every 10 s.
  slow.state.burst.max_run = 0;
  slow.tick(t0 + 12s);
  EXPECT_EQ(slow.controller->window(), 16u) << "9 whole seconds since the last change";
  slow.tick(t0 + 13s);
  EXPECT_EQ(slow.controller->window(), 8u);
  slow.tick(t0 + 23s);
  EXPECT_EQ(slow.controller->window(), 4u);
  slow.tick(t0 + 40s);
  EXPECT_EQ(slow.controller->window(), 4u) << "never below its base";
}

TEST(RepairRate, ReliableModeTouchesNeitherRateNorWindowNorTheBudget) {
  Loop loop({track("a", 20'000)});
  loop.state.burst.max_run = 8;
  loop.state.ceiling_kbps = 3000;
  loop.tick(t0);
  EXPECT_EQ(loop.controller->repair_rate(), 0.0f);
  EXPECT_EQ(loop.controller->window(), 8u);
  EXPECT_FLOAT_EQ(loop.controller->budget_kbps(), 0.92f * 3000);
  EXPECT_EQ(loop.take(), Levers{lv::SetBitrate{2760}});
}

TEST(RepairRate, SettledModelDecidesWithTheDynamicProgram) {
  // The tail probability itself: no loss at all, and certain loss.
  EXPECT_EQ(l1::ge_tail_probability(0.0, 1.0, 16, 2), 0.0);
  EXPECT_NEAR(l1::ge_tail_probability(1.0, 0.000001, 16, 2), 1.0, 1e-9);
  // Rare, short bursts: the smallest rate passes; long bursts need the largest or none.
  Loop rare({track("a")}, 16);
  rare.state.wire_mode = "datagram";
  rare.state.ge = ns::GeParams{.p = 0.001f, .r = 0.9f, .settled = true};
  qurel::log::CaptureSink logs;
  rare.tick(t0);
  EXPECT_EQ(rare.controller->repair_rate(), 0.1f);
  EXPECT_TRUE(logs.contains(" ge[p=0.0010 r=0.900])"));
  EXPECT_TRUE(rare.controller->ge_passes(0.25f, 0.001f, 0.9f, 0));
  EXPECT_FALSE(rare.controller->ge_passes(0.1f, 0.2f, 0.1f, 0));
  EXPECT_FALSE(rare.controller->ge_passes(1.5f, 0.5f, 0.01f, 0));
}

TEST(Budget, CeilingLessAudioTimesAlphaOverTheRepairOverhead) {
  // Loss 0.2 with no headroom: 0.25 is the smallest rate at or above the loss.
  Loop loop({track("a", 3000)}, 16);
  loop.state.wire_mode = "datagram";
  loop.state.ceiling_kbps = 3000;
  loop.state.nack_loss_rate = 0.2f;
  ns::AUDIO_RESERVED_KBPS = 64;
  loop.tick(t0);
  ns::AUDIO_RESERVED_KBPS = 0;
  EXPECT_EQ(loop.controller->repair_rate(), 0.25f);
  EXPECT_NEAR(loop.controller->budget_kbps(), 2160.896, 0.01);
  EXPECT_EQ(loop.controller->last_split_kbps(), std::vector<std::uint32_t>{2160});
  EXPECT_EQ(loop.actions().bitrate_kbps, 2160u);

  // No forecast or no ceiling: no split.
  Loop idle({track("a")});
  idle.state.validity.forecast_active = false;
  idle.tick(t0);
  idle.state.validity.forecast_active = true;
  idle.state.ceiling_kbps = 0;
  idle.tick(t0 + 1s);
  EXPECT_EQ(idle.take(), Levers{});
}

TEST(Split, FloorsFirstThenLargestRemainders) {
  struct Row {
    const char* name;
    std::vector<l1::TrackBudget> tracks;
    double budget;
    std::vector<std::uint32_t> split;
  };
  const std::vector<Row> rows = {
      {"floors then 800:2400", {track("a", 1000), track("b", 2600)}, 2000, {600, 1400}},
      {"floors then 800:2800, the unit to the larger remainder", {track("a", 1000), track("b", 3000)}, 2000, {556, 1444}},
      {"below the floors: shares of the floors", {track("a", 1000, 300), track("b", 1000, 100)}, 200, {150, 50}},
      {"above every maximum", {track("a", 1000), track("b", 500)}, 1e9, {1000, 500}},
      {"a floor above the maximum counts as the maximum", {track("a", 100, 200), track("b", 1000)}, 400, {100, 300}},
  };
  for (const Row& row : rows) {
    Loop loop(row.tracks);
    EXPECT_TRUE(loop.controller->apply_bitrate_split(row.budget, *loop.broker)) << row.name;
    EXPECT_EQ(loop.controller->last_split_kbps(), row.split) << row.name;
  }
  const std::vector<std::uint64_t> equal = {5, 5, 5};
  EXPECT_EQ(l1::distribute_integer_budget(2, equal), (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(l1::distribute_integer_budget(0, equal), (std::vector<std::uint64_t>{0, 0, 0}));
  const std::vector<std::uint64_t> none = {0, 0};
  EXPECT_EQ(l1::distribute_integer_budget(7, none), (std::vector<std::uint64_t>{0, 0}));
  const std::vector<std::uint64_t> huge = {UINT64_MAX / 2, UINT64_MAX / 2};
  EXPECT_EQ(l1::distribute_integer_budget(UINT64_MAX - 1, huge),
            (std::vector<std::uint64_t>{UINT64_MAX / 2, UINT64_MAX / 2}));
}

TEST(Split, SendsFallsAtOnceAndRisesOfFivePercent) {
  struct Row {
    double to;
    bool sent;
  };
  for (const Row& row : std::vector<Row>{{990, true}, {1000, false}, {1040, false}, {1050, true}, {3000, true}}) {
    Loop loop({track("a", 5000, 0)});
    ASSERT_TRUE(loop.controller->apply_bitrate_split(1000, *loop.broker)) << "the first is always sent";
    ASSERT_EQ(loop.take(), Levers{lv::SetBitrate{1000}});
    EXPECT_EQ(loop.controller->apply_bitrate_split(row.to, *loop.broker), row.sent) << "1000 -> " << row.to;
    EXPECT_EQ(loop.take(), row.sent ? Levers{lv::SetBitrate{static_cast<std::uint32_t>(row.to)}} : Levers{});
    EXPECT_EQ(loop.controller->last_split_kbps()[0], row.to) << "remembered, sent or not";
  }
}

// Tracks of 1280x720 sources.
std::vector<l1::TrackBudget> hd_tracks(std::vector<std::string> names) {
  std::vector<l1::TrackBudget> out;
  for (auto& name : names) {
    l1::TrackBudget t = track(std::move(name));
    t.source_geometry = std::pair{1280u, 720u};
    out.push_back(std::move(t));
  }
  return out;
}

// Only the resolution and frame-rate levers of a take.
Levers ladder_levers(Levers levers) {
  std::erase_if(levers, [](const lv::LeverCommand& l) {
    return !std::holds_alternative<lv::SetResolution>(l) && !std::holds_alternative<lv::SetFps>(l);
  });
  return levers;
}

TEST(LaddersInTime, PressureStepsResolutionThenFrameRateDownAndCalmBringsThemBack) {
  Loop loop(hd_tracks({"front"}), 8, 60);
  loop.state.publisher_pressure.sustained = true;
  const auto at = [&](l1::Instant when) {
    loop.tick(when);
    return ladder_levers(loop.take());
  };
  EXPECT_EQ(at(t0), Levers{});
  EXPECT_EQ(at(t0 + 1999ms), Levers{}) << "less than 2 whole seconds into the spell";
  EXPECT_EQ(at(t0 + 2s), (Levers{lv::SetResolution{864, 486}})) << "an ample ceiling: pressure alone";
  EXPECT_EQ(at(t0 + 3s), Levers{});
  EXPECT_EQ(at(t0 + 4s), (Levers{lv::SetResolution{640, 360}}));
  EXPECT_EQ(at(t0 + 6s), (Levers{lv::SetResolution{416, 234}}));
  EXPECT_EQ(at(t0 + 8s), Levers{lv::SetFps{40}}) << "no track can go lower";
  EXPECT_EQ(at(t0 + 10s), Levers{lv::SetFps{30}});
  EXPECT_EQ(at(t0 + 12s), Levers{});
  EXPECT_EQ(loop.actions().fps_cap, 30u);
  EXPECT_EQ(loop.actions().resolution, (std::pair{416u, 234u}));

  // Calm in stable: the frame rate first, every 15 s; a degrading tick restarts the wait.
  loop.state.publisher_pressure.sustained = false;
  EXPECT_EQ(at(t0 + 13s), Levers{});
  EXPECT_EQ(at(t0 + 27s), Levers{});
  EXPECT_EQ(at(t0 + 28s), Levers{lv::SetFps{40}});
  loop.state.regime = Regime::Degrading;
  EXPECT_EQ(at(t0 + 30s), Levers{});
  loop.state.regime = Regime::Stable;
  EXPECT_EQ(at(t0 + 31s), Levers{});
  EXPECT_EQ(at(t0 + 45s), Levers{}) << "the wait began again at 31 s";
  EXPECT_EQ(at(t0 + 46s), Levers{lv::SetFps{0}}) << "uncapped";
  EXPECT_EQ(at(t0 + 61s), (Levers{lv::SetResolution{640, 360}}));
  EXPECT_EQ(loop.actions().fps_cap, 0u);
}

TEST(LaddersInTime, ABaseOfThirtyNeverCapsTheFrameRate) {
  Loop loop({track("front")}, 8, 0);
  loop.state.publisher_pressure.sustained = true;
  for (int s = 0; s <= 20; s += 2) loop.tick(t0 + std::chrono::seconds(s));
  EXPECT_EQ(ladder_levers(loop.take()), Levers{});
  EXPECT_EQ(loop.controller->fps_index(), 0u);
}

TEST(LaddersInTime, AnUndeliveredResolutionRollsBack) {
  Loop loop(hd_tracks({"ghost"}), 8, 60, /*register_all=*/false);
  const auto fps = loop.broker->register_track("other");
  loop.state.publisher_pressure.sustained = true;
  qurel::log::CaptureSink logs;
  loop.tick(t0);
  loop.tick(t0 + 2s);
  EXPECT_TRUE(logs.contains(
      "[brain-l1] track 'ghost' could not accept resolution 864x486; retaining the last safe rung"));
  EXPECT_EQ(loop.controller->policies()[0].rung_index, 0u);
  EXPECT_EQ(loop.controller->policies()[0].commanded, std::nullopt);
  EXPECT_EQ(ladder_levers(fps->take()), Levers{lv::SetFps{40}}) << "no track changed: the frame rate goes down";
}

TEST(LaddersInTime, ARenegotiatedGeometryResetsTheLadder) {
  // The broker's geometry table is filled by no one yet: nothing changes while it is empty.
  Loop loop(hd_tracks({"front"}));
  loop.tick(t0);
  EXPECT_EQ(loop.controller->policies()[0].base_geometry, (std::pair{1280u, 720u}));
  l1::ResolutionPolicy policy{.layout = 0};
  policy.update_base(std::pair{1920u, 1080u});
  policy.rung_index = 2;
  policy.commanded = std::pair{960u, 540u};
  policy.update_base(std::pair{1920u, 1080u});
  EXPECT_EQ(policy.rung_index, 2u) << "the same base changes nothing";
  policy.update_base(std::pair{1280u, 720u});
  EXPECT_EQ(policy.rung_index, 0u);
  EXPECT_EQ(policy.commanded, std::nullopt);
  EXPECT_EQ(policy.ladder.size(), 4u);
  policy.update_base(std::nullopt);
  EXPECT_TRUE(policy.ladder.empty());
}

TEST(ControllerTask, TicksOnEachStateWithTheExternalCeilingAndEndsWithTheChannel) {
  qurel::link_test::TestRuntime rt(1);
  auto [sender, receiver] = qurel::sync::Watch<std::optional<ns::NetworkState>>::make(std::nullopt);
  const auto broker = lv::VideoLeverBroker::create();
  const lv::LeverCommandReceiver front(broker->register_track("front"));
  velko::network::gcc::CeilingAuthority ceiling;
  ceiling.set_external(1000);
  ns::NetworkSignals signals;
  qurel::log::CaptureSink logs;
  const auto task = l1::spawn_owned({.executor = rt.executor(),
                                     .tracks = {track("front", 5000)},
                                     .states = receiver,
                                     .broker = broker,
                                     .window = 8,
                                     .ceiling = ceiling,
                                     .base_fps = 30,
                                     .actions = &signals});
  ns::NetworkState state;
  state.validity.forecast_active = true;
  state.ceiling_kbps = 4000;
  state.wire_mode = "reliable";
  sender.send_replace(state);
  EXPECT_EQ(rt.block_on(front.recv()), Levers{lv::SetBitrate{920}}) << "0.92 of the external 1,000";
  ceiling.set_external(0);
  sender.send_replace(state);
  EXPECT_EQ(rt.block_on(front.recv()), Levers{lv::SetBitrate{3680}});
  { [[maybe_unused]] auto gone = std::move(sender); }
  EXPECT_TRUE(qurel::test_support::eventually([&] { return task.is_finished(); }, 20s));
  EXPECT_TRUE(logs.contains("[brain-l1] allocator started — 1 track(s), window=8, base_fps=30"));
  EXPECT_TRUE(logs.contains("[brain-l1] state channel closed, allocator exiting"));
}

}  // namespace
}  // namespace brain_l1_test
