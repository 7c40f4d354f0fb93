// The level-1 controller: the robot's automatic lever driver. On every network state it
//  - in datagram wire mode, picks the repair rate from a fixed table (a Gilbert-Elliott burst
//    test when the fitted model is settled, a burst-length rule otherwise, then a weighted cost)
//    and grows the repair window when no rate covers the bursts, shrinking it back when one can;
//  - splits a budget of α·(ceiling − audio reservation)/(1 + repair rate) between the tracks'
//    floors and maxima by integer largest remainders;
//  - under sustained starvation or publisher pressure steps one resolution rung down per track
//    every 2 s (the frame rate when no track can go lower), and after 15 s of calm in the stable
//    regime one rung back up (the frame rate first).
// Levers go through the broker (levers.hpp); each is recorded through an ActionSink and logged
// with "[brain-l1]" on "velko_network::brain_l1". tick() takes `now` and is pure apart from the
// broker's sends, the recorded actions and the log. Nothing here bounds a lever to a track's
// configuration beyond the budget's floors and maxima: the track workers do.
// Thread safety: a controller is used by one task; spawn_owned from any thread.
#pragma once

#include <velko/network/gcc.hpp>
#include <velko/network/levers.hpp>
#include <velko/network/network_state.hpp>
#include <velko/network/network_state_signals.hpp>

#include <velko/core/spawn_logged.hpp>

#include <qurel/sync/watch.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velko::network::brain_l1 {

using Instant = std::chrono::steady_clock::time_point;
using Geometry = std::pair<std::uint32_t, std::uint32_t>;

inline constexpr std::array<float, 6> REPAIR_RATES = {0.1f, 0.25f, 0.5f, 0.75f, 1.0f, 1.5f};
// The Gilbert-Elliott test's bound on the probability of more losses than repairs (the f32 0.02).
inline constexpr double GE_TAIL_LIMIT = static_cast<double>(0.02f);
inline constexpr std::uint64_t MAX_WINDOW = 16;

struct TrackBudget {
  std::string name;
  std::optional<Geometry> source_geometry{};
  std::uint32_t min_kbps = 0;
  std::uint32_t max_kbps = 0;
  std::uint32_t floor_kbps = 0;
  // 0 mono, 1 side by side, 2 top and bottom.
  std::uint8_t layout = 0;
};

struct ResolutionRung {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Rounded up to a multiple of 16 (saturating).
  std::uint32_t padded_width = 0;
  std::uint32_t padded_height = 0;

  friend bool operator==(const ResolutionRung&, const ResolutionRung&) = default;
};

// Full size, then about 2/3, 1/2 and 1/3 with the closest aspect; empty for a size below 16x16
// or not a multiple of the layout's alignment (4 across side-by-side packing, 4 down
// top-and-bottom packing, 2 otherwise).
std::vector<ResolutionRung> build_resolution_ladder(std::uint32_t width, std::uint32_t height, std::uint8_t layout);

// The frame-rate rungs of a base rate (0 counts as 30), base first.
std::vector<std::uint32_t> fps_ladder(std::uint32_t base_fps);

struct ResolutionPolicy {
  std::vector<ResolutionRung> ladder{};
  std::size_t rung_index = 0;
  std::optional<Geometry> base_geometry{};
  std::optional<Geometry> commanded{};
  std::uint8_t layout = 0;

  // A new base: the ladder rebuilt, back at full size, nothing commanded; no change when `g`
  // is the current base.
  void update_base(std::optional<Geometry> g);
};

// `amount` spread over `capacities` by largest remainders (ties to the higher index); all zeros
// when the amount or the capacities' sum is 0.
std::vector<std::uint64_t> distribute_integer_budget(std::uint64_t amount, std::span<const std::uint64_t> capacities);

// The probability that a block of n source and m repair packets loses more than m, under a
// two-state chain with good-to-bad p and bad-to-good r (every packet sent in the bad state is
// lost), the first packet in the stationary distribution.
double ge_tail_probability(double p, double r, std::uint64_t n, std::uint64_t m);

class L1Controller {
 public:
  L1Controller(std::vector<TrackBudget> tracks, std::uint64_t window, std::uint32_t base_fps,
               network_state::ActionSink& actions = network_state::process_action_sink());

  // One network state at `now`.
  void tick(const network_state::NetworkState& state, levers::VideoLeverBroker& broker, Instant now);

  // The steps of a tick, public for their tests.
  // The Gilbert-Elliott test of rate `c` with the model (p, r) and the ARQ defect.
  bool ge_passes(float c, float p, float r, double defect) const;
  void command_window(bool grow_needed, std::uint16_t burst, levers::VideoLeverBroker& broker, Instant now);
  // Sends the split of `budget` kbps; true when some track was sent a bitrate.
  bool apply_bitrate_split(double budget, levers::VideoLeverBroker& broker);
  void restore_one_rung(levers::VideoLeverBroker& broker);

  std::uint64_t window() const { return window_; }
  float repair_rate() const { return repair_rate_; }
  float budget_kbps() const { return budget_kbps_; }
  std::size_t fps_index() const { return fps_index_; }
  const std::vector<std::uint32_t>& fps_rungs() const { return fps_ladder_; }
  const std::vector<ResolutionPolicy>& policies() const { return policies_; }
  const std::vector<std::uint32_t>& last_split_kbps() const { return last_split_kbps_; }

 private:
  void step_down(levers::VideoLeverBroker& broker);
  // Moves track i one rung down or up and sends the size unless it is commanded already; an
  // undelivered size rolls the move back. True when the move stuck.
  bool move_rung(std::size_t i, bool down, levers::VideoLeverBroker& broker);
  void cap_fps(std::uint32_t fps, levers::VideoLeverBroker& broker, bool down);

  network_state::ActionSink* actions_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prev_arq_{};
  std::vector<TrackBudget> tracks_;
  std::vector<ResolutionPolicy> policies_;
  std::vector<std::uint32_t> fps_ladder_;
  std::vector<std::uint32_t> last_split_kbps_;
  std::optional<Instant> last_window_change_{};
  std::optional<Instant> degrade_since_{};
  std::optional<Instant> recover_since_{};
  std::uint64_t window_;
  std::uint64_t base_window_;
  std::size_t fps_index_ = 0;
  std::uint32_t base_fps_;
  float repair_rate_ = 0;
  float budget_kbps_ = 0;
  bool pressure_active_ = false;
};

struct SpawnOptions {
  boost::asio::any_io_executor executor;
  std::vector<TrackBudget> tracks;
  qurel::sync::Watch<std::optional<network_state::NetworkState>>::Receiver states;
  std::shared_ptr<levers::VideoLeverBroker> broker;
  std::uint64_t window = 0;
  // Lowers each state's ceiling to the external one, when given.
  std::optional<gcc::CeilingAuthority> ceiling{};
  std::uint32_t base_fps = 0;
  // Must outlive the task.
  network_state::ActionSink* actions = &network_state::process_action_sink();
};

// Starts the controller task: one tick per new state (states published faster are coalesced),
// until the state channel closes. Cancellation: abort() ends it at its wait.
core::SpawnHandle spawn_owned(SpawnOptions options);

}  // namespace velko::network::brain_l1
