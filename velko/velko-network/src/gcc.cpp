#include <velko/network/gcc.hpp>

#include "arith.hpp"

#include <velko/core/env.hpp>

#include <qurel/config/numbers.hpp>
#include <qurel/log/log.hpp>
#include <qurel/sync/interval.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace velko::network::gcc {

namespace {

using namespace std::chrono_literals;
using qurel::config::saturating_cast;

constexpr std::string_view kLog = "velko_network::gcc";

// Overload set for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

CeilingAuthority::CeilingAuthority()
    : external_(std::make_shared<qurel::sync::Mutex<std::optional<std::uint32_t>>>()) {}

void CeilingAuthority::set_external(std::uint32_t kbps) const {
  *external_->lock() = kbps == 0 ? std::nullopt : std::optional<std::uint32_t>(kbps);
}

std::optional<std::uint32_t> CeilingAuthority::external() const { return *external_->lock(); }

std::uint32_t CeilingAuthority::effective(std::uint32_t requested) const {
  const std::optional<std::uint32_t> external = *external_->lock();
  return external && *external < requested ? *external : requested;
}

std::vector<std::uint64_t> bounded_wire_allocations(std::span<const WireBounds> tracks, std::uint64_t budget) {
  std::uint64_t sum_min = 0;
  std::uint64_t sum_max = 0;
  for (const WireBounds& t : tracks) {
    sum_min += t.minimum;
    sum_max += t.maximum;
  }
  const std::uint64_t total = std::min(sum_max, budget);
  const bool minimums_fit = total >= sum_min;
  std::vector<std::uint64_t> given(tracks.size(), 0);
  if (minimums_fit) {
    for (std::size_t i = 0; i < tracks.size(); ++i) given[i] = tracks[i].minimum;
  }
  std::uint64_t remaining = minimums_fit ? total - sum_min : total;

  // A NaN or negative weight counts as 0.
  auto weight = [&](std::size_t i) { return std::isnan(tracks[i].weight) ? 0.0 : std::max(double{tracks[i].weight}, 0.0); };
  while (remaining > 0) {
    double total_weight = 0;
    bool any_active = false;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (given[i] < tracks[i].maximum) {
        any_active = true;
        total_weight += weight(i);
      }
    }
    if (!any_active || total_weight == 0.0) break;
    std::uint64_t left = remaining;
    for (std::size_t i = 0; i < tracks.size() && left > 0; ++i) {
      if (given[i] >= tracks[i].maximum) continue;
      std::uint64_t share =
          saturating_cast<std::uint64_t>(std::floor(static_cast<double>(remaining) * weight(i) / total_weight));
      share = std::min(std::max<std::uint64_t>(share, 1), left);
      const std::uint64_t give = std::min<std::uint64_t>(share, tracks[i].maximum - given[i]);
      given[i] += give;
      left -= give;
    }
    if (left == remaining) break;
    remaining = left;
  }
  return given;
}

std::uint32_t raise_step(std::uint32_t current, std::uint32_t target) {
  const float step = std::max(static_cast<float>(current) * 0.1f, 50.0f);
  const std::uint64_t raised = saturating_add(current, saturating_cast<std::uint32_t>(step));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(raised, target));
}

bool direct_actuator_step(TrackInfo& track, std::uint32_t desired, Instant now) {
  track.pending_since.reset();
  const std::uint32_t next = track.current < desired ? raise_step(track.current, desired) : desired;
  if (next == track.current) return false;
  track.current = next;
  track.last_change = now;
  return true;
}

void stabilised_actuator_step(TrackInfo& track, std::uint32_t desired, Instant now) {
  if (desired == track.current) {
    track.pending_since.reset();
    return;
  }
  const bool cut = desired < track.current;
  const bool same_direction = track.pending_since && (track.pending_target < track.current) == cut;
  if (!same_direction) track.pending_since = now;
  track.pending_target = desired;
  track.emergency = static_cast<float>(desired) <= static_cast<float>(track.current) * 0.7f;
}

std::pair<SharedGccHandle, SharedGccTask> SharedGccTask::create(Instant now) {
  // Unset, not UTF-8 or blank: on.
  const bool stabilizer = core::env_flag("VELKO_GCC_ACTUATOR_STABILIZER", true).value_or(true);
  QLOG(info, kLog, "SharedGccTask: encoder actuator stabilizer {} (set VELKO_GCC_ACTUATOR_STABILIZER=0 to disable)",
       stabilizer ? "enabled" : "disabled");
  return create(stabilizer, now);
}

std::pair<SharedGccHandle, SharedGccTask> SharedGccTask::create(bool stabilizer, Instant now) {
  auto [event_sender, event_receiver] = qurel::sync::Channel<GccEvent>::make(EVENT_CAPACITY);
  auto [loss_sender, loss_receiver] = qurel::sync::Watch<float>::make(0.0f);
  CeilingAuthority authority;
  return {SharedGccHandle(std::move(event_sender), std::move(loss_receiver), authority),
          SharedGccTask(std::move(event_receiver), std::move(loss_sender), authority, stabilizer, now)};
}

SharedGccTask::SharedGccTask(qurel::sync::Channel<GccEvent>::Receiver events,
                             qurel::sync::Watch<float>::Sender loss_rate, CeilingAuthority authority, bool stabilizer,
                             Instant now)
    : events_(std::move(events)),
      loss_rate_(std::move(loss_rate)),
      authority_(std::move(authority)),
      stabilizer_(stabilizer),
      last_status_(now) {}

boost::asio::awaitable<void> SharedGccTask::run(SharedGccTask task) {
  qurel::sync::Interval interval(co_await boost::asio::this_coro::executor, TICK_PERIOD, qurel::sync::MissedTick::skip);
  for (;;) {
    co_await interval.tick();
    task.on_tick(std::chrono::steady_clock::now());
  }
}

void SharedGccTask::on_tick(Instant now) {
  // Every event already queued, without waiting; a closed channel counts as empty.
  for (;;) {
    auto item = events_.try_receive();
    if (!item || !*item) break;
    handle(std::move(**item), now);
  }
  flush_actuator(now);
  if (whole_secs(elapsed(last_status_, now)) > 4) {
    QLOG(info, kLog, "SharedGccTask: {}", status_line());
    last_status_ = now;
  }
}

TrackInfo* SharedGccTask::find(std::string_view name) {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tracks_[it->second].second;
}

const TrackInfo* SharedGccTask::track(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tracks_[it->second].second;
}

void SharedGccTask::allocate_if_requested(Instant now) {
  if (requested_) allocate_effective_bitrates(*requested_, now);
}

void SharedGccTask::handle(GccEvent event, Instant now) {
  std::visit(
      Overloaded{
          [&](RegisterTrack& e) {
            QLOG(info, kLog, "SharedGccTask: registering track '{}' (min={}, max={}, priority={}, initial={})", e.name,
                 e.min_kbps, e.max_kbps, e.priority, e.initial_kbps);
            TrackInfo info{.last_change = now,
                           .pending_since = std::nullopt,
                           .pending_target = 0,
                           .emergency = false,
                           .actuator = std::move(e.actuator),
                           .minimum = e.min_kbps,
                           .maximum = e.max_kbps,
                           .priority = e.priority,
                           .current = e.initial_kbps,
                           .wire_overhead = 1.0f};
            if (TrackInfo* existing = find(e.name)) {
              // The old actuator sender goes with the old entry: its receiver sees the watch closed.
              *existing = std::move(info);
            } else {
              index_.emplace(e.name, tracks_.size());
              tracks_.emplace_back(std::move(e.name), std::move(info));
            }
          },
          [&](DeregisterTrack& e) {
            QLOG(info, kLog, "SharedGccTask: deregistering track '{}'", e.name);
            const auto it = index_.find(e.name);
            if (it == index_.end()) return;
            const std::size_t removed = it->second;
            index_.erase(it);
            tracks_.erase(tracks_.begin() + static_cast<std::ptrdiff_t>(removed));
            for (auto& [name, position] : index_) {
              if (position > removed) --position;
            }
          },
          [&](TrunkCeiling& e) {
            QLOG(debug, kLog, "SharedGccTask: TrunkCeiling override {} kbps (from QUIC connection stats)", e.kbps);
            requested_ = e.kbps;
            allocate_effective_bitrates(e.kbps, now);
          },
          [&](Reallocate&) { allocate_if_requested(now); },
          [&](LossRate& e) { loss_rate_.send_if_receivers(e.rate); },
          [&](PressureFlag& e) {
            if (e.active == pressure_) return;
            pressure_ = e.active;
            QLOG(info, kLog, "SharedGccTask: publisher pressure {}", pressure_ ? "active" : "cleared");
            allocate_if_requested(now);
          },
          [&](WireOverhead& e) {
            TrackInfo* t = find(e.name);
            if (t == nullptr) return;
            const float factor = std::isnan(e.factor) ? 1.0f : std::max(e.factor, 1.0f);
            if (std::abs(factor - t->wire_overhead) <= 0.001f) return;
            QLOG(info, kLog, "SharedGccTask: track '{}' wire overhead {:.2f}x -> {:.2f}x", e.name, t->wire_overhead,
                 factor);
            t->wire_overhead = factor;
            allocate_if_requested(now);
          },
      },
      event);
}

void SharedGccTask::allocate_effective_bitrates(std::uint32_t requested, Instant now) {
  const std::uint32_t effective = authority_.effective(requested);
  const std::uint32_t budget =
      pressure_ ? saturating_cast<std::uint32_t>(std::round(static_cast<float>(effective) * 0.8f)) : effective;
  if (tracks_.empty()) return;
  QLOG(debug, kLog, "SharedGccTask: trunk ceiling={} kbps -> {} tracks", budget, tracks_.size());

  float priority_sum = 0.0f;
  for (const auto& [name, t] : tracks_) priority_sum += t.priority;
  if (!(priority_sum > 0.0f)) return;

  std::vector<WireBounds> bounds;
  bounds.reserve(tracks_.size());
  for (const auto& [name, t] : tracks_) {
    bounds.push_back({.minimum = saturating_cast<std::uint32_t>(std::ceil(static_cast<float>(t.minimum) * t.wire_overhead)),
                      .maximum = saturating_cast<std::uint32_t>(std::floor(static_cast<float>(t.maximum) * t.wire_overhead)),
                      .weight = t.priority});
  }
  const std::vector<std::uint64_t> wire = bounded_wire_allocations(bounds, budget);

  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    auto& [name, t] = tracks_[i];
    const std::uint32_t desired = std::min(
        saturating_cast<std::uint32_t>(std::floor(static_cast<float>(wire[i]) / t.wire_overhead)), t.maximum);
    QLOG(debug, kLog, "SharedGccTask: track '{}' desired={} kbps (actuator current={}, on_wire {}, wire {:.2f}x)", name,
         desired, t.current, wire[i], t.wire_overhead);
    if (stabilizer_) {
      stabilised_actuator_step(t, desired, now);
    } else if (direct_actuator_step(t, desired, now)) {
      t.actuator.send_if_receivers(t.current);
    }
  }
}

void SharedGccTask::flush_actuator(Instant now) {
  if (!stabilizer_) return;
  if (last_actuator_change_ && elapsed(*last_actuator_change_, now) < 100ms) return;

  // Emergencies first, then cuts before raises, then the oldest pending, then by name.
  using Key = std::tuple<int, Instant, std::string_view>;
  std::optional<Key> best;
  TrackInfo* chosen = nullptr;
  for (auto& [name, t] : tracks_) {
    if (!t.pending_since) continue;
    const auto pending = elapsed(*t.pending_since, now);
    const auto since_change = elapsed(t.last_change, now);
    int rank = 0;
    if (t.emergency) {
      rank = 0;
    } else if (t.pending_target < t.current) {
      if (pending < 500ms || whole_secs(since_change) < 1) continue;
      rank = 1;
    } else {
      if (whole_secs(pending) <= 2 || whole_secs(since_change) <= 2) continue;
      rank = 2;
    }
    const Key key{rank, *t.pending_since, name};
    if (!best || key < *best) {
      best = key;
      chosen = &t;
    }
  }
  if (chosen == nullptr) return;

  TrackInfo& t = *chosen;
  const std::uint32_t target = t.pending_target;
  const Instant since = *t.pending_since;
  const bool emergency = t.emergency;
  t.pending_since.reset();
  const std::uint32_t old = t.current;
  const std::uint32_t next = target > old ? raise_step(old, target) : target;
  t.current = next;
  t.last_change = now;
  last_actuator_change_ = now;
  QLOG(info, kLog, "SharedGccTask: actuator track '{}' bitrate {} -> {} kbps (desired={}, pending {}ms, emergency={})",
       std::get<2>(*best), old, next, target,
       std::chrono::duration_cast<std::chrono::milliseconds>(elapsed(since, now)).count(), emergency);
  t.actuator.send_if_receivers(next);
  if (next < target) {
    // The rest of the raise waits its turn again.
    t.pending_since = now;
    t.pending_target = target;
    t.emergency = false;
  }
}

std::string SharedGccTask::status_line() const {
  std::uint64_t total = 0;
  std::string items;
  for (const auto& [name, t] : tracks_) {
    total += t.current;
    if (!items.empty()) items += ", ";
    fmt::format_to(std::back_inserter(items), "{}={}kbps", name, t.current);
    if (t.wire_overhead > 1.001f) fmt::format_to(std::back_inserter(items), ",wire={:.2f}x", t.wire_overhead);
  }
  return fmt::format("total={}kbps across {} tracks [{}]", total, tracks_.size(), items);
}

}  // namespace velko::network::gcc
