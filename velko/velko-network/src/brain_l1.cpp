#include <velko/network/brain_l1.hpp>

#include "arith.hpp"

#include <qurel/config/numbers.hpp>
#include <qurel/log/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace velko::network::brain_l1 {

namespace detail::brain_l1 {

constexpr std::string_view kLog = "velko_network::brain_l1";

__extension__ typedef unsigned __int128 u128;

std::uint32_t padded(std::uint32_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() - 15 ? std::numeric_limits<std::uint32_t>::max()
                                                            : (v + 15) / 16 * 16;
}

u128 abs_diff(u128 a, u128 b) { return a > b ? a - b : b - a; }

// The first multiple of `align` at or above `v`.
std::uint64_t align_up(std::uint64_t v, std::uint64_t align) { return (v + align - 1) / align * align; }

std::string list(const Geometry& g) { return fmt::format("[{}, {}]", g.first, g.second); }
std::string list(const std::optional<Geometry>& g) { return g ? list(*g) : std::string("none"); }

double alpha(network_forecast::NetworkRegime regime) {
  switch (regime) {
    case network_forecast::NetworkRegime::Degrading:
    case network_forecast::NetworkRegime::Recovering:
      return 0.85;
    case network_forecast::NetworkRegime::Volatile:
      return 0.75;
    default:
      return 0.92;
  }
}

bool whole_secs_since(const std::optional<Instant>& since, Instant now, std::int64_t secs) {
  return since && whole_secs(elapsed(*since, now)) >= secs;
}

// The burst-length rule without a model: floor(c·n) repairs cover ceil((c + 1)·burst).
bool covers(double c, std::uint64_t n, std::uint16_t burst) {
  return std::floor(c * static_cast<double>(n)) >= std::ceil((c + 1.0) * burst);
}

}  // namespace detail::brain_l1

using namespace detail::brain_l1;

std::vector<ResolutionRung> build_resolution_ladder(std::uint32_t width, std::uint32_t height, std::uint8_t layout) {
  const std::uint64_t wa = layout == 1 ? 4 : 2;
  const std::uint64_t ha = layout == 2 ? 4 : 2;
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  std::vector<ResolutionRung> ladder;
  if (w < 16 || h < 16 || w % wa != 0 || h % ha != 0) return ladder;
  constexpr std::array<std::pair<std::uint64_t, std::uint64_t>, 4> kScales = {{{1, 1}, {2, 3}, {1, 2}, {1, 3}}};
  for (const auto& [num, den] : kScales) {
    std::uint64_t cw = w;
    std::uint64_t ch = h;
    if (num != den) {
      const std::uint64_t tw = (w * num + den / 2) / den;
      const std::uint64_t th = (h * num + den / 2) / den;
      std::optional<u128> best;
      for (std::uint64_t x = align_up(tw > 32 ? tw - 16 : 16, wa); x <= tw + 16; x += wa) {
        for (std::uint64_t y = align_up(th > 32 ? th - 16 : 16, ha); y <= th + 16; y += ha) {
          const u128 error = abs_diff(u128(x) * h, u128(y) * w) * 1'000'000u + abs_diff(u128(y) * den, u128(h) * num) +
                             abs_diff(u128(x) * den, u128(w) * num);
          if (!best || error < *best) {
            best = error;
            cw = x;
            ch = y;
          }
        }
      }
    }
    if (cw < 16 || ch < 16) continue;
    const ResolutionRung rung{static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch),
                              padded(static_cast<std::uint32_t>(cw)), padded(static_cast<std::uint32_t>(ch))};
    if (ladder.empty() || ladder.back() != rung) ladder.push_back(rung);
  }
  return ladder;
}

std::vector<std::uint32_t> fps_ladder(std::uint32_t base_fps) {
  const std::uint32_t base = base_fps == 0 ? 30 : base_fps;
  const std::uint32_t lo = std::min<std::uint32_t>(base, 30);
  std::vector<std::uint32_t> out;
  for (const std::uint32_t rung : {base, std::max(lo, static_cast<std::uint32_t>(std::uint64_t{2} * base / 3)),
                                   std::max(lo, base / 2), std::max(lo, base / 3)}) {
    if (out.empty() || out.back() != rung) out.push_back(rung);
  }
  return out;
}

void ResolutionPolicy::update_base(std::optional<Geometry> g) {
  if (g == base_geometry) return;
  base_geometry = g;
  ladder = g ? build_resolution_ladder(g->first, g->second, layout) : std::vector<ResolutionRung>{};
  rung_index = 0;
  commanded.reset();
}

std::vector<std::uint64_t> distribute_integer_budget(std::uint64_t amount, std::span<const std::uint64_t> capacities) {
  std::vector<std::uint64_t> shares(capacities.size(), 0);
  u128 total = 0;
  for (const std::uint64_t c : capacities) total += c;
  if (amount == 0 || total == 0) return shares;
  std::vector<u128> remainders(capacities.size());
  u128 given = 0;
  for (std::size_t i = 0; i < capacities.size(); ++i) {
    const u128 product = u128(amount) * capacities[i];
    shares[i] = static_cast<std::uint64_t>(product / total);
    remainders[i] = product - u128(shares[i]) * total;
    given += shares[i];
  }
  std::vector<std::size_t> order(capacities.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return remainders[a] != remainders[b] ? remainders[a] > remainders[b] : a > b;
  });
  // Fewer units are left than there are tracks.
  for (u128 left = u128(amount) - given, k = 0; left > 0; --left, ++k) ++shares[order[static_cast<std::size_t>(k)]];
  return shares;
}

double ge_tail_probability(double p, double r, std::uint64_t n, std::uint64_t m) {
  const std::uint64_t cells = m + 2;
  // good[k], bad[k]: the chain in that state with k losses so far (k = m + 1 pools the rest).
  std::vector<double> good(cells, 0.0);
  std::vector<double> bad(cells, 0.0);
  std::vector<double> next_good(cells);
  std::vector<double> next_bad(cells);
  const double pi_bad = p / std::max(p + r, 1e-12);
  good[0] = 1.0 - pi_bad;
  bad[1] = pi_bad;
  for (std::uint64_t packet = 1; packet < n + m; ++packet) {
    std::fill(next_good.begin(), next_good.end(), 0.0);
    std::fill(next_bad.begin(), next_bad.end(), 0.0);
    for (std::uint64_t k = 0; k < cells; ++k) {
      const std::uint64_t lost = std::min(k + 1, m + 1);
      next_good[k] += good[k] * (1.0 - p) + bad[k] * r;
      next_bad[lost] += good[k] * p + bad[k] * (1.0 - r);
    }
    good.swap(next_good);
    bad.swap(next_bad);
  }
  return good[m + 1] + bad[m + 1];
}

L1Controller::L1Controller(std::vector<TrackBudget> tracks, std::uint64_t window, std::uint32_t base_fps,
                           network_state::ActionSink& actions)
    : actions_(&actions),
      tracks_(std::move(tracks)),
      fps_ladder_(brain_l1::fps_ladder(base_fps)),
      last_split_kbps_(tracks_.size(), 0),
      window_(window),
      base_window_(window),
      base_fps_(base_fps == 0 ? 30 : base_fps) {
  double budget = 0;
  for (const TrackBudget& track : tracks_) {
    budget += track.max_kbps;
    ResolutionPolicy& policy = policies_.emplace_back();
    policy.layout = track.layout;
    policy.update_base(track.source_geometry);
    if (!track.source_geometry) {
      QLOG(warn, kLog,
           "[brain-l1] track '{}' has no stable source geometry; automatic resolution adaptation is disabled for "
           "this track. Configure v4l2_capture_resolution or keep resolution fixed.",
           track.name);
    } else if (policy.ladder.empty()) {
      QLOG(warn, kLog,
           "[brain-l1] track '{}' has invalid 4:2:0 source geometry {}; automatic resolution adaptation is disabled "
           "for this track. Use even dimensions of at least 16x16.",
           track.name, list(*track.source_geometry));
    }
  }
  budget_kbps_ = static_cast<float>(budget);
}

bool L1Controller::ge_passes(float c, float p, float r, double defect) const {
  const double k = std::max<double>(repair_rate_, 0.0);
  const double rr = std::clamp(std::clamp(r / (1.0 + k), 0.001, 1.0), 0.000001, 1.0);
  const double pp = std::clamp(std::min(p / (1.0 + k) * (2.0 * defect + 1.0), 1.0), 0.0, 1.0);
  const std::uint64_t n = std::max<std::uint64_t>(window_, 1);
  const auto m = qurel::config::saturating_cast<std::uint64_t>(std::floor(static_cast<double>(c) * n));
  return ge_tail_probability(pp, rr, n, m) <= GE_TAIL_LIMIT;
}

void L1Controller::command_window(bool grow_needed, std::uint16_t burst, levers::VideoLeverBroker& broker,
                                  Instant now) {
  const std::uint64_t w = window_;
  std::optional<std::uint64_t> next;
  if (grow_needed) {
    if (w < MAX_WINDOW && (!last_window_change_ || whole_secs_since(last_window_change_, now, 3))) {
      next = std::min<std::uint64_t>(2 * w, MAX_WINDOW);
    }
  } else if (w > base_window_) {
    const std::uint64_t cw = std::max<std::uint64_t>(std::max(base_window_, w / 2), 1);
    const bool blocked = std::none_of(REPAIR_RATES.begin(), REPAIR_RATES.end(),
                                      [&](float rate) { return covers(rate, cw, burst); });
    const bool recent = last_window_change_ && !whole_secs_since(last_window_change_, now, 10);
    if (!blocked && !recent) next = cw;
  }
  if (!next || *next == w) return;
  window_ = *next;
  last_window_change_ = now;
  const auto lever = static_cast<std::uint16_t>(std::min<std::uint64_t>(window_, 65535));
  broker.broadcast(levers::SetWindow{lever});
  actions_->record_action(network_state::action::RepairWindow{lever});
  QLOG(info, kLog, "[brain-l1] window -> {} (L2 burst lever)", window_);
}

bool L1Controller::apply_bitrate_split(double budget, levers::VideoLeverBroker& broker) {
  if (tracks_.empty()) return false;
  std::uint64_t max_sum = 0;
  std::uint64_t floor_sum = 0;
  std::vector<std::uint64_t> floors;
  for (const TrackBudget& t : tracks_) {
    max_sum += t.max_kbps;
    floors.push_back(std::min(t.floor_kbps, t.max_kbps));
    floor_sum += floors.back();
  }
  const std::uint64_t total = std::min(qurel::config::saturating_cast<std::uint64_t>(budget), max_sum);
  std::vector<std::uint64_t> start(tracks_.size(), 0);
  std::vector<std::uint64_t> capacities;
  std::uint64_t amount = total;
  if (floor_sum <= total) {
    start = floors;
    amount = total - floor_sum;
    for (std::size_t i = 0; i < tracks_.size(); ++i) capacities.push_back(tracks_[i].max_kbps - floors[i]);
  } else {
    capacities = floors;
  }
  const std::vector<std::uint64_t> shares = distribute_integer_budget(amount, capacities);
  bool sent = false;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    // At most max_kbps: a u32.
    const auto v = static_cast<std::uint32_t>(start[i] + shares[i]);
    const std::uint32_t l = last_split_kbps_[i];
    if (l == 0 || v < l || std::uint64_t{v - l} * 20 >= l) {
      broker.send(tracks_[i].name, levers::SetBitrate{v});
      sent = true;
    }
    last_split_kbps_[i] = v;
  }
  if (sent) {
    actions_->record_action(network_state::action::Bitrate{qurel::config::saturating_cast<std::uint32_t>(budget)});
  }
  return sent;
}

bool L1Controller::move_rung(std::size_t i, bool down, levers::VideoLeverBroker& broker) {
  ResolutionPolicy& policy = policies_[i];
  const std::size_t old_index = policy.rung_index;
  policy.rung_index = down ? old_index + 1 : old_index - 1;
  const ResolutionRung& rung = policy.ladder[policy.rung_index];
  const Geometry size{rung.width, rung.height};
  if (policy.commanded == size) return true;
  const std::string& name = tracks_[i].name;
  if (!broker.send(name, levers::SetResolution{rung.width, rung.height})) {
    policy.rung_index = old_index;
    if (down) {
      QLOG(warn, kLog, "[brain-l1] track '{}' could not accept resolution {}x{}; retaining the last safe rung", name,
           rung.width, rung.height);
    } else {
      QLOG(warn, kLog, "[brain-l1] track '{}' could not accept restoration to {}x{}; retaining the last safe rung",
           name, rung.width, rung.height);
    }
    return false;
  }
  policy.commanded = size;
  actions_->record_action(network_state::action::Resolution{rung.width, rung.height});
  QLOG(info, kLog, "[brain-l1] {}: track '{}' resolution -> {}x{}", down ? "step-4" : "recover", name, rung.width,
       rung.height);
  return true;
}

void L1Controller::cap_fps(std::uint32_t fps, levers::VideoLeverBroker& broker, bool down) {
  broker.broadcast(levers::SetFps{fps});
  actions_->record_action(network_state::action::FpsCap{fps});
  QLOG(info, kLog, "[brain-l1] {}: fps cap -> {}", down ? "step-4" : "recover", fps);
}

void L1Controller::step_down(levers::VideoLeverBroker& broker) {
  bool changed = false;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (policies_[i].rung_index + 1 < policies_[i].ladder.size()) changed |= move_rung(i, true, broker);
  }
  // The frame rate only when no track could go lower.
  if (!changed && fps_index_ + 1 < fps_ladder_.size()) cap_fps(fps_ladder_[++fps_index_], broker, true);
}

void L1Controller::restore_one_rung(levers::VideoLeverBroker& broker) {
  // The frame rate first: resolution only once it is uncapped (0).
  if (fps_index_ > 0) {
    --fps_index_;
    cap_fps(fps_index_ == 0 ? 0 : fps_ladder_[fps_index_], broker, false);
    return;
  }
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (policies_[i].rung_index > 0) move_rung(i, false, broker);
  }
}

void L1Controller::tick(const network_state::NetworkState& s, levers::VideoLeverBroker& broker, Instant now) {
  const network_state::PublisherPressure& pressure = s.publisher_pressure;
  // 1. Publisher pressure.
  if (pressure.sustained != pressure_active_) {
    QLOG(info, kLog,
         "[brain-l1] publisher pressure {} (enqueue={:.2f}ms streak={} hard_stall={} egress={:.2f} deficit_windows={})",
         pressure.sustained ? "active" : "cleared", pressure.reliable_enqueue_ewma_ms, pressure.reliable_slow_streak,
         pressure.reliable_hard_stall, pressure.wire_egress_ratio, pressure.egress_deficit_windows);
    pressure_active_ = pressure.sustained;
  }
  const double pf = pressure.sustained ? 0.8 : 1.0;

  // 2. The ARQ defect: the share of new gaps that repair coding presumed recoverable but expired.
  double defect = 0;
  if (s.arq) {
    const std::uint64_t gaps = s.arq->gaps_opened;
    const std::uint64_t expired = s.arq->rlnc_presumed_but_expired;
    if (prev_arq_ && gaps > prev_arq_->first) {
      const double grown = expired > prev_arq_->second ? static_cast<double>(expired - prev_arq_->second) : 0.0;
      defect = std::min(grown / static_cast<double>(gaps - prev_arq_->first), 1.0);
    }
    prev_arq_.emplace(gaps, expired);
  } else {
    prev_arq_.reset();
  }

  // 3. Repair rate and window.
  double overhead = 1.0;
  if (s.wire_mode == "datagram" && s.validity.arq_valid && s.validity.forecast_active) {
    const double loss = s.nack_loss_rate >= 0 ? s.nack_loss_rate : s.loss_rate;
    const std::uint32_t fps = fps_index_ == 0 ? base_fps_ : fps_ladder_[fps_index_];
    const double frame_ms = 1000.0 / std::max<std::uint32_t>(fps, 1);
    const double b = std::max<double>(budget_kbps_, 1.0);
    const double h2 = std::min(std::max((static_cast<double>(s.ceiling_kbps) - b) / b, 0.0), 2.0);
    const std::uint64_t n = std::max<std::uint64_t>(window_, 1);
    const std::uint16_t burst = s.burst.max_run;
    const double min_rate = loss * std::max(1.0 - 0.5 * h2, 0.0);
    const bool model = s.ge && s.ge->settled && s.ge->p > 0;

    std::vector<float> candidates;
    for (const float c : REPAIR_RATES) {
      if (c < min_rate) continue;
      if (model ? ge_passes(c, s.ge->p, s.ge->r, defect) : covers(c, n, burst)) candidates.push_back(c);
    }
    bool grow_needed = false;
    if (candidates.empty()) {
      candidates.push_back(1.5f);
      grow_needed = model ? !ge_passes(1.5f, s.ge->p, s.ge->r, defect) : !covers(1.5, n, burst);
    }

    const bool unsettled = s.regime == network_forecast::NetworkRegime::Degrading ||
                           s.regime == network_forecast::NetworkRegime::Volatile;
    double wa = std::max(std::min(loss / 0.05, 1.0) * 6.0 + 0.5 + (unsettled ? 0.3 : 0.0), 0.5);
    double wb = std::max(s.derived.throughput_over_ceiling * 0.4 + 0.5, 0.5);
    double wc = std::max(std::min(s.glass_to_glass_ms / 150.0, 1.0) * 0.6 + 0.3, 0.3);
    const double sum = wa + wb + wc;
    wa /= sum;
    wb /= sum;
    wc /= sum;
    const double base_rate = std::min(h2 * 0.03 + 0.01, 0.35);
    const double expected = (2.0 * defect + 1.0) * loss * static_cast<double>(n);
    float chosen = candidates.front();
    std::optional<double> best;
    for (const float c : candidates) {
      const double repairs = std::floor(static_cast<double>(n) * c);
      const double residual = std::max(expected - repairs, 0.0);
      const double excess = std::pow(std::max(c - base_rate, 0.0), 1.5);
      double lateness = 0;
      if (s.throughput_bps != 0) {
        const double send_ms = (static_cast<double>(n) + repairs) * s.mtu * 8.0 / static_cast<double>(s.throughput_bps) * 1000.0;
        lateness = std::clamp((send_ms - frame_ms) / std::max(frame_ms, 1.0), 0.0, 1.0);
      }
      const double cost = wa * residual * residual + wb * excess + wc * lateness;
      if (!best || cost < *best) {
        best = cost;
        chosen = c;
      }
    }

    if (std::fabs(chosen - repair_rate_) >= 0.001f) {
      broker.broadcast(levers::SetRepairRate{chosen});
      actions_->record_action(network_state::action::RepairRate{chosen});
      QLOG(info, kLog, "[brain-l1] repair_rate {:.2f} -> {:.2f} (loss={:.3f} nack_loss={:.3f} burst[p95={} max={}] defect={:.2f}{}{})",
           repair_rate_, chosen, loss, s.nack_loss_rate, s.burst.p95_run, s.burst.max_run, defect,
           model ? fmt::format(" ge[p={:.4f} r={:.3f}]", s.ge->p, s.ge->r) : std::string(" path=floor"),
           grow_needed ? " W-GROW-NEEDED" : "");
      repair_rate_ = chosen;
    }
    command_window(grow_needed, burst, broker, now);
    overhead = 1.0 + chosen;
  }

  // 4. Nothing to split without a forecast or a ceiling.
  if (!s.validity.forecast_active || s.ceiling_kbps == 0) return;

  // 5. The budget.
  const std::uint32_t audio = network_state::AUDIO_RESERVED_KBPS.load(std::memory_order_relaxed);
  const double avail = s.ceiling_kbps > audio ? static_cast<double>(s.ceiling_kbps - audio) : 0.0;
  const double a = alpha(s.regime);
  const auto budget = static_cast<float>(std::max(pf * a * avail / overhead, 0.0));
  budget_kbps_ = budget;

  // 6. The split.
  apply_bitrate_split(budget, broker);

  // 7. Geometry the tracks reported.
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const std::optional<Geometry> g = broker.source_geometry(tracks_[i].name);
    ResolutionPolicy& policy = policies_[i];
    if (!g || g == policy.base_geometry) continue;
    if (build_resolution_ladder(g->first, g->second, policy.layout).empty()) {
      QLOG(warn, kLog, "[brain-l1] track '{}' renegotiated invalid 4:2:0/stereo geometry {}; retaining the last safe resolution {}",
           tracks_[i].name, list(*g), list(policy.base_geometry));
      continue;
    }
    policy.update_base(g);
    QLOG(info, kLog, "[brain-l1] track '{}' source geometry -> {}x{}; reset spatial ladder to base", tracks_[i].name,
         g->first, g->second);
  }

  // 8. The ladders.
  double floors = 0;
  for (const TrackBudget& t : tracks_) floors += t.floor_kbps;
  const bool starved = pressure.sustained || overhead * floors > pf * a * static_cast<double>(s.ceiling_kbps);
  if (starved) {
    recover_since_.reset();
    if (!degrade_since_) degrade_since_ = now;
    if (!whole_secs_since(degrade_since_, now, 2)) return;
    step_down(broker);
    degrade_since_ = now;
    return;
  }
  degrade_since_.reset();
  if (s.regime != network_forecast::NetworkRegime::Stable) {
    recover_since_.reset();
    return;
  }
  if (!recover_since_) recover_since_ = now;
  if (!whole_secs_since(recover_since_, now, 15)) return;
  restore_one_rung(broker);
  recover_since_ = now;
}

namespace {

boost::asio::awaitable<void> controller_task(SpawnOptions o) {
  QLOG(info, kLog,
       "[brain-l1] allocator started — {} track(s), window={}, base_fps={} (datagram FEC + α·ceiling/(1+r) bitrate)",
       o.tracks.size(), o.window, o.base_fps);
  L1Controller controller(std::move(o.tracks), o.window, o.base_fps, *o.actions);
  for (;;) {
    if (!co_await o.states.changed()) {
      QLOG(info, kLog, "[brain-l1] state channel closed, allocator exiting");
      co_return;
    }
    std::optional<network_state::NetworkState> state = o.states.borrow_and_update();
    if (!state) continue;
    if (o.ceiling) state->ceiling_kbps = o.ceiling->effective(state->ceiling_kbps);
    controller.tick(*state, *o.broker, std::chrono::steady_clock::now());
  }
}

}  // namespace

core::SpawnHandle spawn_owned(SpawnOptions options) {
  const boost::asio::any_io_executor executor = options.executor;
  return core::spawn_logged(executor, controller_task(std::move(options)));
}

}  // namespace velko::network::brain_l1
