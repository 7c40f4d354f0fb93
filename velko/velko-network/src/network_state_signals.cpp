#include <velko/network/internal/network_signals_testing.hpp>
#include <velko/network/network_state_signals.hpp>
#include <velko/network/network_state_subscribers.hpp>

#include "arith.hpp"
#include "time_window.hpp"

#include <velko/network/gcc.hpp>

#include <qurel/sync/mutex.hpp>


#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace velko::network::network_state {

namespace detail::signals {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

constexpr Duration kLossWindow = 2s;
constexpr Duration kBurstWindow = 8s;

// An age above `limit` (an age of exactly `limit` is not older).
bool older_than(Instant at, Instant now, Duration limit) { return elapsed(at, now) > limit; }
// The whole seconds of the age.
std::int64_t whole_secs_since(Instant at, Instant now) { return whole_secs(elapsed(at, now)); }
bool younger_whole(const std::optional<Instant>& at, Instant now, std::int64_t secs) {
  return at && whole_secs_since(*at, now) < secs;
}

std::uint32_t saturating_add32(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint32_t>::max() : sum;
}

// The entry of `name`, created when missing (only then does it allocate).
template <class T>
T& entry(NamedMap<T>& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) it = map.emplace(std::string(name), T{}).first;
  return it->second;
}

// Drops the reports 10 whole seconds old or older.
template <class T>
void expire_reports(NamedMap<Timed<T>>& map, Instant now) {
  std::erase_if(map, [&](const auto& item) { return whole_secs_since(item.second.at, now) >= 10; });
}

// The sent chunks and the NACKed sequence numbers (repeats kept) of the last 2 s.
class LossWindows {
 public:
  void record_sent(std::uint64_t count, Instant now) {
    sent_.push(now, count);
    prune(now);
  }
  void record_nacked(std::span<const std::uint64_t> seqs, Instant now) {
    for (const std::uint64_t seq : seqs) nacked_.push(now, seq);
    prune(now);
  }
  // Drops the entries older than 2 s, NACKs first.
  void prune(Instant now) {
    const auto old = [now](Instant at) { return older_than(at, now, kLossWindow); };
    nacked_.drop_front_while(old);
    sent_.drop_front_while(old);
  }
  std::optional<float> loss_over(Duration window, Instant now) {
    prune(now);
    std::uint64_t sent = 0;
    for (const auto& [at, count] : sent_) {
      if (!older_than(at, now, window)) sent = saturating_add(sent, count);
    }
    distinct_.clear();
    for (const auto& [at, seq] : nacked_) {
      if (!older_than(at, now, window)) distinct_.push_back(seq);
    }
    std::sort(distinct_.begin(), distinct_.end());
    const auto nacked = static_cast<std::uint64_t>(std::unique(distinct_.begin(), distinct_.end()) - distinct_.begin());
    if (sent < 10) return std::nullopt;
    return static_cast<float>(std::min(static_cast<double>(nacked) / static_cast<double>(sent), 1.0));
  }

 private:
  TimeWindow<std::uint64_t> nacked_{256};
  TimeWindow<std::uint64_t> sent_{64};
  // Reused by loss_over, so that reading allocates only when the NACK rate rises.
  std::vector<std::uint64_t> distinct_;
};

using EstimatorCell = qurel::sync::Mutex<std::unique_ptr<BurstEstimator>>;

// The allocator's event sender, kept once for the life of the process.
struct PressureSender {
  std::once_flag once;
  std::atomic<const qurel::sync::Channel<gcc::GccEvent>::Sender*> sender{nullptr};
};

PressureSender& pressure_sender() {
  static auto* const instance = new PressureSender();
  return *instance;
}

void send_pressure(std::optional<bool> flipped) {
  if (!flipped) return;
  if (const auto* sender = pressure_sender().sender.load(std::memory_order_acquire)) {
    // Never waits: a full or closed channel drops the event.
    sender->try_send(gcc::PressureFlag{*flipped});
  }
}

Instant steady_now() { return std::chrono::steady_clock::now(); }

bool enabled() { return ENABLED.load(std::memory_order_relaxed); }
bool pressure_enabled() { return PUBLISHER_PRESSURE_ENABLED.load(std::memory_order_relaxed); }

}  // namespace detail::signals

using namespace detail::signals;

bool store_arq_deadline_ms(std::uint64_t ms) {
  if (ms == ARQ_DEADLINE_UNSET) return false;
  std::uint64_t unset = ARQ_DEADLINE_UNSET;
  return ARQ_DEADLINE_MS.compare_exchange_strong(unset, ms, std::memory_order_relaxed);
}

std::optional<std::uint64_t> arq_deadline_ms() {
  const std::uint64_t ms = ARQ_DEADLINE_MS.load(std::memory_order_relaxed);
  return ms == ARQ_DEADLINE_UNSET ? std::nullopt : std::optional<std::uint64_t>(ms);
}

PublisherPressure publisher_pressure_snapshot(const NamedMap<TrackPublisherPressure>& tracks, Instant now) {
  PublisherPressure out;
  for (const auto& [track, t] : tracks) {
    if (younger_whole(t.enqueue_at, now, 2)) {
      out.reliable_enqueue_latest_ms = std::max(out.reliable_enqueue_latest_ms, t.enqueue_latest_ms);
      out.reliable_enqueue_ewma_ms = std::max(out.reliable_enqueue_ewma_ms, t.enqueue_ewma_ms);
      out.reliable_slow_streak = std::max(out.reliable_slow_streak, t.slow_streak);
    }
    if (younger_whole(t.hard_stall_at, now, 5)) out.reliable_hard_stall = true;
    if (younger_whole(t.egress_at, now, 10)) {
      out.wire_egress_ratio = std::min(out.wire_egress_ratio, t.egress_ratio);
      out.egress_deficit_windows = std::max(out.egress_deficit_windows, t.deficit_windows);
    }
  }
  out.sustained = out.reliable_slow_streak > 7 || out.reliable_hard_stall || out.egress_deficit_windows > 1;
  return out;
}

std::string current_wire_mode(const NamedMap<Timed<std::string>>& wire_modes) {
  const std::string* mode = nullptr;
  for (const auto& [track, report] : wire_modes) {
    if (mode == nullptr) {
      mode = &report.value;
    } else if (*mode != report.value) {
      return "mixed";
    }
  }
  return mode != nullptr ? *mode : "unknown";
}

std::string aggregate_path_issue(const NamedMap<Timed<std::string>>& path_issues) {
  const std::string* issue = nullptr;
  for (const auto& [track, report] : path_issues) {
    if (report.value == "none") continue;
    if (issue == nullptr) {
      issue = &report.value;
    } else if (*issue != report.value) {
      return "mixed";
    }
  }
  return issue != nullptr ? *issue : "none";
}

// ---- HistogramBurstEstimator

struct HistogramBurstEstimator::State {
  explicit State(Instant now) : sticky_since(now) {}

  void expire(Instant now) {
    while (!pending.empty() && older_than(pending.oldest(), now, kBurstWindow)) {
      // The set's node is kept for a later number, so a steady NACK rate allocates nothing.
      spare.push_back(pending_seqs.extract(pending.front().second));
      pending.pop_front();
    }
  }

  void add(std::uint64_t seq) {
    if (!spare.empty()) {
      auto node = std::move(spare.back());
      spare.pop_back();
      node.value() = seq;
      pending_seqs.insert(std::move(node));
    } else {
      pending_seqs.insert(seq);
    }
  }

  TimeWindow<std::uint64_t> pending{256};
  Instant sticky_since;
  std::unordered_set<std::uint64_t> pending_seqs;
  std::uint16_t sticky_max_run = 0;
  std::vector<std::unordered_set<std::uint64_t>::node_type> spare;
  // Reused by summary.
  std::vector<std::uint64_t> sorted;
  std::vector<std::uint16_t> runs;
};

HistogramBurstEstimator::HistogramBurstEstimator(Instant now) : state_(std::make_unique<State>(now)) {}
HistogramBurstEstimator::~HistogramBurstEstimator() = default;

void HistogramBurstEstimator::observe(std::span<const std::uint64_t> seqs, Instant now) {
  State& s = *state_;
  s.expire(now);
  const bool was_quiet = s.pending_seqs.empty();
  for (const std::uint64_t seq : seqs) {
    if (s.pending_seqs.contains(seq)) continue;
    s.add(seq);
    s.pending.push(now, seq);
  }
  // A loss episode begins after quiet: its bursts count as at least 8 long for a while.
  if (was_quiet && !s.pending_seqs.empty()) {
    s.sticky_max_run = std::max<std::uint16_t>(s.sticky_max_run, 8);
    s.sticky_since = now;
  }
}

BurstStats HistogramBurstEstimator::summary(Instant now) {
  State& s = *state_;
  s.expire(now);
  s.sorted.clear();
  for (const auto& [at, seq] : s.pending) s.sorted.push_back(seq);
  std::sort(s.sorted.begin(), s.sorted.end());
  s.runs.clear();
  for (std::size_t i = 0; i < s.sorted.size(); ++i) {
    if (i > 0 && s.sorted[i - 1] + 1 == s.sorted[i]) {
      if (s.runs.back() != std::numeric_limits<std::uint16_t>::max()) ++s.runs.back();
    } else {
      s.runs.push_back(1);
    }
  }
  if (s.sticky_max_run != 0 && whole_secs_since(s.sticky_since, now) >= 10) s.sticky_max_run = 0;
  if (s.runs.empty()) return {.runs_observed = 0, .mean_run = 0, .p95_run = 0, .max_run = s.sticky_max_run};

  std::uint64_t total = 0;
  for (const std::uint16_t run : s.runs) total += run;
  std::sort(s.runs.begin(), s.runs.end());
  const std::size_t n = s.runs.size();
  // The smallest length that ceil(95 % of the runs) reach.
  const std::size_t reach = (95 * n + 99) / 100;
  return {.runs_observed = n,
          .mean_run = static_cast<float>(static_cast<double>(total) / static_cast<double>(n)),
          .p95_run = s.runs[reach - 1],
          .max_run = std::max(s.runs.back(), s.sticky_max_run)};
}

// ---- GeFit

void GeFit::update(const ArqStats* arq, Instant now) {
  const float dt = last_update_at
                       ? std::clamp(std::chrono::duration<float>(elapsed(*last_update_at, now)).count(), 0.001f, 5.0f)
                       : 1.0f;
  last_update_at = now;
  const auto toward = [dt](float& value, float target, float time_constant) {
    value += (target - value) * (1.0f - std::exp(-dt / time_constant));
  };
  const LossRunStats* runs = arq != nullptr && arq->loss_runs ? &*arq->loss_runs : nullptr;
  if (runs == nullptr || runs->runs_observed == 0 || !(runs->mean_run >= 1.0f)) {
    toward(p, 0.0f, 16.0f);
    toward(r, 1.0f, 16.0f);
    return;
  }
  const float target_r = std::clamp(1.0f / runs->mean_run, 0.001f, 1.0f);
  toward(r, target_r, target_r < r ? 1.5f : 16.0f);
  if (runs->mean_good_run > 0.0f) {
    const float target_p = std::clamp(1.0f / runs->mean_good_run, 0.000001f, 1.0f);
    toward(p, target_p, target_p > p ? 1.5f : 16.0f);
  }
  fitted = true;
  if (runs->runs_observed >= 4) {
    if (!last_runs_at || whole_secs_since(*last_runs_at, now) >= 12) settled_since = now;
    last_runs_at = now;
  }
}

// ---- NetworkSignals

struct NetworkSignals::Impl {
  ~Impl() { delete estimator.load(std::memory_order_acquire); }

  // The estimator, once installed (it is never removed while the store lives).
  EstimatorCell* installed() const { return estimator.load(std::memory_order_acquire); }

  // The end of both pressure reports, under the external-signals lock: the sustained flag now,
  // when it differs from the last one published.
  static std::optional<bool> flip(ExternalSignals& ext, Instant now) {
    const bool sustained = publisher_pressure_snapshot(ext.track_pressure, now).sustained;
    if (sustained == ext.last_sustained) return std::nullopt;
    ext.last_sustained = sustained;
    return sustained;
  }

  qurel::sync::Mutex<LossWindows> windows;
  qurel::sync::Mutex<ExternalSignals> external;
  std::once_flag install_once;
  std::atomic<EstimatorCell*> estimator{nullptr};
};

NetworkSignals::NetworkSignals() : impl_(std::make_unique<Impl>()) {}
NetworkSignals::~NetworkSignals() = default;

void NetworkSignals::record_chunk_sent_at(std::uint64_t count, Instant now) {
  if (auto windows = impl_->windows.try_lock_checked()) (**windows).record_sent(count, now);
}

void NetworkSignals::record_nacked_at(std::span<const std::uint64_t> seqs, Instant now) {
  if (EstimatorCell* cell = impl_->installed()) {
    if (auto estimator = cell->try_lock_checked()) (***estimator).observe(seqs, now);
  }
  if (seqs.empty()) return;
  if (auto external = impl_->external.try_lock_checked()) {
    ExternalSignals& ext = **external;
    ext.synthetic_nacks_total = saturating_add(ext.synthetic_nacks_total, seqs.size());
    if (!younger_whole(ext.last_arq_report_at, now, 10)) {
      entry(ext.arq_reports, SYNTH_NACK_SOURCE) = {
          .value = {.gaps_opened = ext.synthetic_nacks_total, .nacks_sent = ext.synthetic_nacks_total}, .at = now};
    }
  }
  if (auto windows = impl_->windows.try_lock_checked()) (**windows).record_nacked(seqs, now);
}

void NetworkSignals::record_wire_mode_at(std::string_view track, std::string_view mode, Instant now) {
  if (auto external = impl_->external.try_lock_checked()) {
    auto& report = entry((**external).wire_modes, track);
    report.value = mode;
    report.at = now;
  }
}

void NetworkSignals::record_path_issue_at(std::string_view track, std::string_view issue, Instant now) {
  if (auto external = impl_->external.try_lock_checked()) {
    auto& report = entry((**external).path_issues, track);
    report.value = issue;
    report.at = now;
  }
}

void NetworkSignals::record_keyframe_forced() {
  if (auto external = impl_->external.try_lock_checked()) {
    std::optional<std::uint64_t>& forced = (**external).actions.keyframes_forced;
    forced = saturating_add(forced.value_or(0), 1);
  }
}

void NetworkSignals::record_action(const BrainActionChange& change) {
  auto external = impl_->external.try_lock_checked();
  if (!external) return;
  BrainActions& a = (**external).actions;
  std::visit(
      [&a](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, action::ArqEnvelope>) {
          if (c.hold_off_ms) a.arq_hold_off_ms = c.hold_off_ms;
          if (c.renack_ms) a.arq_renack_ms = c.renack_ms;
          if (c.deadline_ms) a.arq_deadline_ms = c.deadline_ms;
        } else if constexpr (std::is_same_v<C, action::Bitrate>) {
          a.bitrate_kbps = c.kbps;
        } else if constexpr (std::is_same_v<C, action::GopFrames>) {
          a.gop_frames = c.frames;
        } else if constexpr (std::is_same_v<C, action::FpsCap>) {
          a.fps_cap = c.fps;
        } else if constexpr (std::is_same_v<C, action::IntraRefresh>) {
          a.intra_refresh = c.enabled;
        } else if constexpr (std::is_same_v<C, action::Resolution>) {
          a.resolution = {c.width, c.height};
        } else if constexpr (std::is_same_v<C, action::RepairRate>) {
          a.repair_rate = c.rate;
        } else if constexpr (std::is_same_v<C, action::RepairWindow>) {
          a.window = c.window;
        } else if constexpr (std::is_same_v<C, action::WireModeReliable>) {
          a.wire_mode_forced = "reliable";
        } else {
          static_assert(std::is_same_v<C, action::WireModeDatagram>);
          a.wire_mode_forced = "datagram";
        }
      },
      change);
}

std::optional<bool> NetworkSignals::record_video_egress_pressure_at(std::string_view track,
                                                                    std::uint32_t deficit_windows, float egress_ratio,
                                                                    Instant now) {
  auto external = impl_->external.try_lock_checked();
  if (!external) return std::nullopt;
  TrackPublisherPressure& t = entry((**external).track_pressure, track);
  t.egress_ratio = egress_ratio;
  t.deficit_windows = deficit_windows;
  t.egress_at = now;
  return Impl::flip(**external, now);
}

std::optional<bool> NetworkSignals::record_reliable_video_enqueue_at(std::string_view track,
                                                                     std::chrono::nanoseconds latency, Instant now) {
  auto external = impl_->external.try_lock_checked();
  if (!external) return std::nullopt;
  TrackPublisherPressure& t = entry((**external).track_pressure, track);
  const float m = std::chrono::duration<float, std::milli>(latency).count();
  t.enqueue_latest_ms = m;
  if (t.enqueue_ewma_ms == 0.0f) {
    t.enqueue_ewma_ms = m;
  } else {
    t.enqueue_ewma_ms += (m - t.enqueue_ewma_ms) * (m > t.enqueue_ewma_ms ? 0.25f : 0.05f);
  }
  t.slow_streak = m >= 2.0f ? saturating_add32(t.slow_streak, 1) : t.slow_streak - std::min(t.slow_streak, 2u);
  if (m >= 100.0f) t.hard_stall_at = now;
  t.enqueue_at = now;
  return Impl::flip(**external, now);
}

void NetworkSignals::record_arq_report_at(std::string_view source, const nlohmann::json& report, Instant now) {
  auto external = impl_->external.try_lock_checked();
  if (!external) return;
  ExternalSignals& ext = **external;
  entry(ext.arq_reports, source) = {.value = parse_arq(report), .at = now};
  ext.last_arq_report_at = now;
  if (const auto synth = ext.arq_reports.find(SYNTH_NACK_SOURCE); synth != ext.arq_reports.end()) {
    ext.arq_reports.erase(synth);
  }
}

void NetworkSignals::record_twcc_report_at(std::span<const std::uint8_t> report, Instant now) {
  if (auto external = impl_->external.try_lock_checked()) parse_twcc_jitter(report, **external, now);
}

void NetworkSignals::record_e2e_report_at(const nlohmann::json& report, Instant now) {
  if (auto external = impl_->external.try_lock_checked()) apply_e2e_report(report, **external, now);
}

void NetworkSignals::install(Instant now) {
  std::call_once(impl_->install_once, [&] {
    impl_->estimator.store(new EstimatorCell(std::make_unique<HistogramBurstEstimator>(now)),
                           std::memory_order_release);
  });
}

std::optional<float> NetworkSignals::nack_loss_over_at(std::chrono::nanoseconds window, Instant now) {
  auto windows = impl_->windows.try_lock_checked();
  if (!windows) return std::nullopt;
  return (**windows).loss_over(window, now);
}

BurstStats NetworkSignals::combined_burst_summary_at(Instant now) {
  BurstStats out;
  if (EstimatorCell* cell = impl_->installed()) {
    if (auto estimator = cell->try_lock_checked()) out = (***estimator).summary(now);
  }
  auto external = impl_->external.try_lock_checked();
  if (!external) return out;
  std::uint64_t runs = 0;
  float mean = 0;
  for (const auto& [source, report] : (**external).arq_reports) {
    if (!report.value.loss_runs || whole_secs_since(report.at, now) >= 10) continue;
    const LossRunStats& l = *report.value.loss_runs;
    out.max_run = std::max(out.max_run, l.max_run);
    out.p95_run = std::max(out.p95_run, l.p95_run);
    runs = saturating_add(runs, l.runs_observed);
    mean = std::max(mean, l.mean_run);
  }
  if (runs != 0) {
    out.runs_observed = runs;
    out.mean_run = mean;
  }
  return out;
}

ExternalSnapshot NetworkSignals::external_snapshot_at(Instant now) {
  auto external = impl_->external.try_lock_checked();
  if (!external) return ExternalSnapshot{};
  ExternalSignals& ext = **external;
  ExternalSnapshot out;

  expire_reports(ext.arq_reports, now);
  if (!ext.arq_reports.empty()) {
    ArqStats sum;
    std::optional<LossRunStats> runs;
    for (const auto& [source, report] : ext.arq_reports) {
      const ArqStats& a = report.value;
      sum.gaps_opened = saturating_add(sum.gaps_opened, a.gaps_opened);
      sum.gaps_expired = saturating_add(sum.gaps_expired, a.gaps_expired);
      sum.nacks_sent = saturating_add(sum.nacks_sent, a.nacks_sent);
      sum.repairs_received = saturating_add(sum.repairs_received, a.repairs_received);
      sum.rlnc_presumed_recoverable = saturating_add(sum.rlnc_presumed_recoverable, a.rlnc_presumed_recoverable);
      sum.rlnc_presumed_but_expired = saturating_add(sum.rlnc_presumed_but_expired, a.rlnc_presumed_but_expired);
      if (!a.loss_runs) continue;
      const LossRunStats& l = *a.loss_runs;
      if (!runs) runs.emplace();
      runs->max_run = std::max(runs->max_run, l.max_run);
      runs->p95_run = std::max(runs->p95_run, l.p95_run);
      runs->p50_run = std::max(runs->p50_run, l.p50_run);
      runs->mean_run = std::max(runs->mean_run, l.mean_run);
      runs->runs_observed = saturating_add(runs->runs_observed, l.runs_observed);
      // The smallest good-run mean above 0.
      if (l.mean_good_run > 0 && (runs->mean_good_run == 0 || l.mean_good_run < runs->mean_good_run)) {
        runs->mean_good_run = l.mean_good_run;
      }
    }
    sum.loss_runs = std::move(runs);
    out.arq = std::move(sum);
  }

  if (ext.cc_updated_at && whole_secs_since(*ext.cc_updated_at, now) <= 4) out.e2e_jitter_ms = ext.twcc_jitter_ms;
  if (younger_whole(ext.e2e_updated_at, now, 5)) {
    out.glass_to_glass_ms = ext.glass_to_glass_ms;
    out.e2e_rtt_ms = ext.e2e_rtt_ms;
    out.real_jitter_ms = ext.real_jitter_ms;
  }

  expire_reports(ext.wire_modes, now);
  out.wire_mode = current_wire_mode(ext.wire_modes);
  expire_reports(ext.path_issues, now);
  out.path_issue = aggregate_path_issue(ext.path_issues);

  std::erase_if(ext.track_pressure, [now](const auto& item) {
    const TrackPublisherPressure& t = item.second;
    return !(t.enqueue_at && whole_secs_since(*t.enqueue_at, now) <= 4) && !younger_whole(t.egress_at, now, 10);
  });
  out.publisher_pressure = publisher_pressure_snapshot(ext.track_pressure, now);
  out.actions = ext.actions;
  return out;
}

NetSnapshot NetworkSignals::heartbeat_net_snapshot_at(Instant now) {
  const BurstStats burst = combined_burst_summary_at(now);
  NetSnapshot out{.wire_mode = "unknown",
                  .path_issue = "none",
                  .burst_mean_run = burst.mean_run,
                  .burst_p95_run = burst.p95_run,
                  .burst_max_run = burst.max_run,
                  .burst_runs_observed = burst.runs_observed};
  if (auto external = impl_->external.try_lock_checked()) {
    expire_reports((**external).wire_modes, now);
    out.wire_mode = current_wire_mode((**external).wire_modes);
  }
  if (auto external = impl_->external.try_lock_checked()) {
    expire_reports((**external).path_issues, now);
    out.path_issue = aggregate_path_issue((**external).path_issues);
  }
  return out;
}

void poison_external_lock(NetworkSignals& signals) {
  try {
    auto external = signals.impl_->external.try_lock_checked();
    throw std::runtime_error("a holder fails part-way");
  } catch (const std::runtime_error&) {
    // The guard saw the exception leave its scope: the lock is damaged now.
  }
}

// ---- The process-wide store and its free functions

NetworkSignals& process_signals() {
  static auto* const instance = new NetworkSignals();
  return *instance;
}

void record_chunk_sent(std::uint64_t count) {
  if (enabled()) process_signals().record_chunk_sent_at(count, steady_now());
}

void record_nacked(std::span<const std::uint64_t> seqs) {
  if (enabled()) process_signals().record_nacked_at(seqs, steady_now());
}

void record_wire_mode(std::string_view track, std::string_view mode) {
  if (enabled()) process_signals().record_wire_mode_at(track, mode, steady_now());
}

void record_path_issue(std::string_view track, std::string_view issue) {
  if (enabled()) process_signals().record_path_issue_at(track, issue, steady_now());
}

void record_keyframe_forced() {
  if (enabled()) process_signals().record_keyframe_forced();
}

void record_action(const BrainActionChange& change) {
  if (enabled()) process_signals().record_action(change);
}

ActionSink& process_action_sink() {
  struct ProcessSink final : ActionSink {
    void record_action(const BrainActionChange& change) override { network_state::record_action(change); }
  };
  static ProcessSink sink;
  return sink;
}

void record_video_egress_pressure(std::string_view track, std::uint32_t deficit_windows, float egress_ratio) {
  if (!pressure_enabled()) return;
  // Sent after the store's lock is released.
  send_pressure(
      process_signals().record_video_egress_pressure_at(track, deficit_windows, egress_ratio, steady_now()));
}

void record_reliable_video_enqueue(std::string_view track, std::chrono::nanoseconds latency) {
  if (!pressure_enabled()) return;
  send_pressure(process_signals().record_reliable_video_enqueue_at(track, latency, steady_now()));
}

void enable_gcc_publisher_pressure(gcc::SharedGccHandle allocator) {
  PressureSender& kept = pressure_sender();
  std::call_once(kept.once, [&] {
    kept.sender.store(new qurel::sync::Channel<gcc::GccEvent>::Sender(allocator.event_sender()),
                      std::memory_order_release);
  });
  PUBLISHER_PRESSURE_ENABLED.store(true, std::memory_order_relaxed);
}

void install() { process_signals().install(steady_now()); }

std::optional<float> nack_loss_over(std::chrono::nanoseconds window) {
  return process_signals().nack_loss_over_at(window, steady_now());
}

BurstStats combined_burst_summary() { return process_signals().combined_burst_summary_at(steady_now()); }

ExternalSnapshot external_snapshot() { return process_signals().external_snapshot_at(steady_now()); }

NetSnapshot heartbeat_net_snapshot() { return process_signals().heartbeat_net_snapshot_at(steady_now()); }

}  // namespace velko::network::network_state
