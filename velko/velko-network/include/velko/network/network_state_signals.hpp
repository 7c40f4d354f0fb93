// What the rest of a running robot tells the network-state observer, and how the observer reads
// it back: the recording operations that media senders, the wire-mode supervisor, the
// controllers and the statistics subscribers call on their own threads (chunks sent, NACKs,
// wire modes, path issues, forced keyframes, publisher pressure, lever actions), and the read
// operations the observer and the heartbeat call once per tick.
//
// NetworkSignals is the store: the loss windows (sent chunks and NACKed sequence numbers of the
// last 2 s), the external signals (ExternalSignals) and, once installed, the loss-burst
// estimator, each behind a mutex of its own; no operation holds two of them at once. Its
// operations take `now`. The process has one, made on first use and never destroyed (media
// threads may record while the process exits), behind the free functions below: each checks
// its switch (ENABLED, or PUBLISHER_PRESSURE_ENABLED for the two pressure operations; both start
// off and nothing turns them off), reads the steady clock once and calls the store. A store
// whose lock was damaged (an exception left a holder's scope) skips every change on that lock
// and reads as neutral. Recording is cheap: one lock, a constant amount of work, and an
// allocation only for a new map entry or a ring that grows with the rate. No operation reports
// an error.
// Publisher pressure crosses into the shared track-bitrate allocator as a gcc::PressureFlag
// each time its sustained flag flips, once enable_gcc_publisher_pressure gave the allocator.
// GeFit, the Gilbert-Elliott fit, belongs to the observer.
// Ages: "older than N s" is an age above N s; "N whole seconds old" compares the truncated
// seconds of the age.
// Thread safety: every function and NetworkSignals member may be called from any thread; a
// GeFit or HistogramBurstEstimator is used by one thread at a time.
#pragma once

#include <velko/network/network_state.hpp>

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velko::network::gcc {
class SharedGccHandle;
}  // namespace velko::network::gcc

namespace velko::network::network_state {

using Instant = std::chrono::steady_clock::time_point;

// The switches of the free recording functions, read and written relaxed. ENABLED: every
// recording function but the two pressure ones; PUBLISHER_PRESSURE_ENABLED: those two.
inline std::atomic<bool> ENABLED{false};
inline std::atomic<bool> PUBLISHER_PRESSURE_ENABLED{false};
// The bitrate (kbps) the audio tracks reserve; 0 until the audio manager sets it.
inline std::atomic<std::uint32_t> AUDIO_RESERVED_KBPS{0};

// The ARQ deadline (ms) of the first video sender that stored one; later stores are ignored.
inline constexpr std::uint64_t ARQ_DEADLINE_UNSET = std::numeric_limits<std::uint64_t>::max();
inline std::atomic<std::uint64_t> ARQ_DEADLINE_MS{ARQ_DEADLINE_UNSET};
// Stores `ms` unless a deadline is stored already (or `ms` is the unset mark); true when stored.
bool store_arq_deadline_ms(std::uint64_t ms);
std::optional<std::uint64_t> arq_deadline_ms();

// The lever changes record_action applies; an absent lever becomes present.
namespace action {
// Sets each of the three that it carries.
struct ArqEnvelope {
  std::optional<std::uint64_t> hold_off_ms{};
  std::optional<std::uint64_t> renack_ms{};
  std::optional<std::uint64_t> deadline_ms{};
};
struct Bitrate {
  std::uint32_t kbps = 0;
};
struct GopFrames {
  std::uint32_t frames = 0;
};
struct FpsCap {
  std::uint32_t fps = 0;
};
struct IntraRefresh {
  bool enabled = false;
};
struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct RepairRate {
  float rate = 0;
};
struct RepairWindow {
  std::uint16_t window = 0;
};
struct WireModeReliable {};
struct WireModeDatagram {};
}  // namespace action

using BrainActionChange =
    std::variant<action::ArqEnvelope, action::Bitrate, action::GopFrames, action::FpsCap, action::IntraRefresh,
                 action::Resolution, action::RepairRate, action::RepairWindow, action::WireModeReliable,
                 action::WireModeDatagram>;

// One track's publisher pressure; a new entry has every time absent and every number 0.
struct TrackPublisherPressure {
  // The last reliable enqueue that took 100 ms or more.
  std::optional<Instant> hard_stall_at{};
  std::optional<Instant> enqueue_at{};
  std::optional<Instant> egress_at{};
  float enqueue_latest_ms = 0;
  float enqueue_ewma_ms = 0;
  std::uint32_t slow_streak = 0;
  float egress_ratio = 0;
  std::uint32_t deficit_windows = 0;
};

// A report with the time it came.
template <class T>
struct Timed {
  T value{};
  Instant at{};
};

// Maps keyed by source or track name, looked up with views.
template <class T>
using NamedMap = std::map<std::string, T, std::less<>>;

// The entry the robot's own NACK count keeps in arq_reports while no operator reports.
inline constexpr std::string_view SYNTH_NACK_SOURCE = "_synth_nack";

struct ExternalSignals {
  std::optional<std::uint64_t> twcc_last_arrival_us{};
  std::optional<std::int64_t> twcc_last_delta_us{};
  BrainActions actions{};
  std::optional<Instant> last_arq_report_at{};
  std::optional<Instant> cc_updated_at{};
  std::optional<Instant> e2e_updated_at{};
  NamedMap<Timed<ArqStats>> arq_reports{};
  NamedMap<Timed<std::string>> wire_modes{};
  NamedMap<Timed<std::string>> path_issues{};
  NamedMap<TrackPublisherPressure> track_pressure{};
  std::uint64_t synthetic_nacks_total = 0;
  float twcc_jitter_ms = 0;
  float glass_to_glass_ms = 0;
  float e2e_rtt_ms = 0;
  float real_jitter_ms = 0;
  bool last_sustained = false;
};

// What the observer reads of the external signals each tick. Default-constructed, it is the
// neutral snapshot of a damaged store: no lever, empty texts, no ARQ, no pressure.
struct ExternalSnapshot {
  BrainActions actions{};
  std::string wire_mode{};
  std::string path_issue{};
  std::optional<ArqStats> arq{};
  PublisherPressure publisher_pressure{};
  float e2e_jitter_ms = 0;
  float glass_to_glass_ms = 0;
  float e2e_rtt_ms = 0;
  float real_jitter_ms = 0;

  friend bool operator==(const ExternalSnapshot&, const ExternalSnapshot&) = default;
};

// The tracks' pressure at `now`: enqueue figures of the reports less than 2 whole seconds old,
// a hard stall less than 5 whole seconds old, egress figures less than 10 whole seconds old.
PublisherPressure publisher_pressure_snapshot(const NamedMap<TrackPublisherPressure>& tracks, Instant now);
// "unknown" without reports, the one mode all reports name, else "mixed".
std::string current_wire_mode(const NamedMap<Timed<std::string>>& wire_modes);
// "none" when no report names an issue other than "none", that issue when one does, else "mixed".
std::string aggregate_path_issue(const NamedMap<Timed<std::string>>& path_issues);

// A loss-burst estimator: fed NACKed sequence numbers, summarised on demand.
class BurstEstimator {
 public:
  virtual ~BurstEstimator() = default;
  virtual void observe(std::span<const std::uint64_t> seqs, Instant now) = 0;
  virtual BurstStats summary(Instant now) = 0;
};

// Runs of consecutive numbers among the distinct NACKed numbers of the last 8 s (an age of
// exactly 8 s stays), with a floor of 8 on max_run from when an episode begins after quiet
// until that floor is 10 whole seconds old. Keeps its storage once the NACK rate is steady.
class HistogramBurstEstimator final : public BurstEstimator {
 public:
  explicit HistogramBurstEstimator(Instant now);
  ~HistogramBurstEstimator() override;
  HistogramBurstEstimator(const HistogramBurstEstimator&) = delete;
  HistogramBurstEstimator& operator=(const HistogramBurstEstimator&) = delete;

  void observe(std::span<const std::uint64_t> seqs, Instant now) override;
  BurstStats summary(Instant now) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The Gilbert-Elliott fit the observer keeps: p and r follow the operators' loss runs, quickly
// toward more loss (shorter good runs raise p, longer loss runs lower r, with a 1.5 s time
// constant) and slowly back (16 s), and relax toward 0 and 1 without usable input.
struct GeFit {
  std::optional<Instant> last_update_at{};
  // The last update that saw at least 4 loss runs.
  std::optional<Instant> last_runs_at{};
  // The start of the current regular stretch of such updates.
  std::optional<Instant> settled_since{};
  float p = 0.0f;
  float r = 1.0f;
  // Set by the first update with usable loss runs, never cleared.
  bool fitted = false;

  // One step at `now` with the aggregated ARQ statistics, or none (nullptr).
  void update(const ArqStats* arq, Instant now);
};

// Where the adaptation commands and the controller record each lever they set: the
// process-wide record_action (process_action_sink) in a running robot, a store of the caller's
// in tests.
class ActionSink {
 public:
  virtual ~ActionSink() = default;
  virtual void record_action(const BrainActionChange& change) = 0;
};

class NetworkSignals final : public ActionSink {
 public:
  NetworkSignals();
  ~NetworkSignals();
  NetworkSignals(const NetworkSignals&) = delete;
  NetworkSignals& operator=(const NetworkSignals&) = delete;

  // Recording. `count` chunks were just sent.
  void record_chunk_sent_at(std::uint64_t count, Instant now);
  // Feeds the estimator (when installed), then keeps the synthetic ARQ entry ("_synth_nack":
  // gaps_opened = nacks_sent = every NACK so far) unless an operator's ARQ report is less than
  // 10 whole seconds old, then adds the numbers, repeats included, to the loss window.
  void record_nacked_at(std::span<const std::uint64_t> seqs, Instant now);
  void record_wire_mode_at(std::string_view track, std::string_view mode, Instant now);
  // "none" means no issue.
  void record_path_issue_at(std::string_view track, std::string_view issue, Instant now);
  void record_keyframe_forced();
  void record_action(const BrainActionChange& change) override;
  // The two pressure reports: the new sustained flag when this report flipped it, else nothing.
  std::optional<bool> record_video_egress_pressure_at(std::string_view track, std::uint32_t deficit_windows,
                                                      float egress_ratio, Instant now);
  std::optional<bool> record_reliable_video_enqueue_at(std::string_view track, std::chrono::nanoseconds latency,
                                                       Instant now);
  // An operator's ARQ report (any JSON value; see parse_arq) from `source`: replaces that
  // source's entry and removes the synthetic one.
  void record_arq_report_at(std::string_view source, const nlohmann::json& report, Instant now);
  // An operator's TWCC report (see parse_twcc_jitter) and end-to-end report (apply_e2e_report).
  void record_twcc_report_at(std::span<const std::uint8_t> report, Instant now);
  void record_e2e_report_at(const nlohmann::json& report, Instant now);
  // Creates the burst estimator (a fresh HistogramBurstEstimator) unless one exists.
  void install(Instant now);

  // Reads. The share of the chunks sent in the last `window` whose sequence numbers were
  // NACKed (distinct numbers, at most 1.0); nothing when fewer than 10 chunks were sent.
  std::optional<float> nack_loss_over_at(std::chrono::nanoseconds window, Instant now);
  // The estimator's summary (zeros before install) merged with the loss runs of the ARQ reports
  // less than 10 whole seconds old.
  BurstStats combined_burst_summary_at(Instant now);
  // Drops the expired reports and aggregates the rest.
  ExternalSnapshot external_snapshot_at(Instant now);
  // Wire mode, path issue ("unknown" and "none" on a damaged store) and the burst summary.
  NetSnapshot heartbeat_net_snapshot_at(Instant now);

 private:
  friend void poison_external_lock(NetworkSignals& signals);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide store.
NetworkSignals& process_signals();

// The free forms over process_signals(), at the steady clock's now.
void record_chunk_sent(std::uint64_t count);
void record_nacked(std::span<const std::uint64_t> seqs);
void record_wire_mode(std::string_view track, std::string_view mode);
void record_path_issue(std::string_view track, std::string_view issue);
void record_keyframe_forced();
void record_action(const BrainActionChange& change);
// The sink whose record_action is the free one above (inert while ENABLED is off).
ActionSink& process_action_sink();
// A flip of the sustained flag is sent to the allocator without waiting (dropped when its
// channel is full or closed, and not repeated until the flag flips again).
void record_video_egress_pressure(std::string_view track, std::uint32_t deficit_windows, float egress_ratio);
void record_reliable_video_enqueue(std::string_view track, std::chrono::nanoseconds latency);
// Keeps the allocator's event sender unless one is kept already (then this one is dropped),
// turns PUBLISHER_PRESSURE_ENABLED on, and releases the rest of the handle.
void enable_gcc_publisher_pressure(gcc::SharedGccHandle allocator);
// Creates the process-wide burst estimator once; later calls do nothing.
void install();

// Reads, whatever the switches say.
std::optional<float> nack_loss_over(std::chrono::nanoseconds window);
BurstStats combined_burst_summary();
ExternalSnapshot external_snapshot();
NetSnapshot heartbeat_net_snapshot();

}  // namespace velko::network::network_state
