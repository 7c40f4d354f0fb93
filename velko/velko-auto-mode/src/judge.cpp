#include <velko/auto_mode/judge.hpp>

#include <qurel/protocol/optional_debug.hpp>

#include <fmt/format.h>

#include <utility>

namespace velko::auto_mode {

namespace detail::judge {

// The exact sum of the round-trip times, 128 bits wide.
__extension__ using Sum = unsigned __int128;

constexpr auto kForgetAfter = std::chrono::seconds(10);
constexpr auto kStatusEvery = std::chrono::seconds(5);
constexpr std::uint64_t kStarvationFloor = 50'000;  // bytes sent in a window
constexpr double kStarvationShare = 0.005;         // received under this share of sent

std::uint64_t rise(std::uint64_t newest, std::uint64_t oldest) { return newest > oldest ? newest - oldest : 0; }

// The UDP volume a window sent: 0 with one sample.
std::uint64_t sent_volume(const Window& w) { return w.size() < 2 ? 0 : rise(w.newest().udp_tx_bytes, w.oldest().udp_tx_bytes); }

Measures measure(std::uint64_t connection, const Window& w) {
  Measures m;
  m.connection = connection;
  m.samples = w.size();
  Sum rtt_sum = 0;
  for (std::size_t i = 0; i < w.size(); ++i) rtt_sum += w[i].rtt_us;
  m.rtt_avg_us = static_cast<std::uint64_t>(rtt_sum / w.size());
  const Sample& newest = w.newest();
  const Sample& oldest = w.oldest();
  m.raw_rtt_us = newest.rtt_us;
  m.raw_sent = newest.sent_packets;
  m.raw_lost = newest.lost_packets;
  if (w.size() < 2) return m;
  if (newest.sent_packets > oldest.sent_packets) {
    m.loss = static_cast<float>(rise(newest.lost_packets, oldest.lost_packets)) /
             static_cast<float>(newest.sent_packets - oldest.sent_packets);
  }
  m.congestion = rise(newest.congestion_events, oldest.congestion_events);
  m.sent_bytes = rise(newest.udp_tx_bytes, oldest.udp_tx_bytes);
  m.received_bytes = rise(newest.udp_rx_bytes, oldest.udp_rx_bytes);
  m.starved = m.sent_bytes >= kStarvationFloor &&
              static_cast<double>(m.received_bytes) < kStarvationShare * static_cast<double>(m.sent_bytes);
  return m;
}

// The loss as a percentage with two decimals.
std::string_view percent(float loss, fmt::memory_buffer& out) {
  out.clear();
  fmt::format_to(std::back_inserter(out), "{:.2f}", loss * 100.0F);
  return {out.data(), out.size()};
}

// The pending candidate as the status line writes it: "(Datagram, 1200)".
struct PendingText {
  WireMode mode;
  std::uint64_t ms;
};

}  // namespace detail::judge

}  // namespace velko::auto_mode

template <>
struct fmt::formatter<velko::auto_mode::detail::judge::PendingText> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const velko::auto_mode::detail::judge::PendingText& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {})", p.mode, p.ms);
  }
};

namespace velko::auto_mode {

using namespace detail::judge;

Window::Window(std::chrono::milliseconds span, std::size_t room) : span_(span), ring_(room == 0 ? 1 : room) {}

void Window::push(const Sample& sample) {
  if (size_ == ring_.size()) {
    std::vector<Sample> bigger(ring_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
    ring_.swap(bigger);
    head_ = 0;
  }
  ring_[(head_ + size_) % ring_.size()] = sample;
  ++size_;
  // The clock's origin when the clock is younger than the span: nothing is cut then.
  const Instant cutoff = sample.at.time_since_epoch() < span_ ? Instant{} : sample.at - span_;
  while (size_ > 0 && oldest().at < cutoff) {
    head_ = (head_ + 1) % ring_.size();
    --size_;
  }
}

std::string_view path_issue_text(PathIssue issue) {
  switch (issue) {
    case PathIssue::quic_loss_hol:
      return "quic_loss_hol";
    case PathIssue::quic_ack_starvation:
      return "quic_ack_starvation";
    case PathIssue::none:
      break;
  }
  return "none";
}

std::string_view mode_word(WireMode mode) { return mode == WireMode::Reliable ? "reliable" : "datagram"; }

std::string SwitchReport::text() const {
  fmt::memory_buffer loss;
  const Measures& m = measures;
  if (m.starved) {
    return fmt::format(
        "[auto-mode {}] {} → {} on ACK STARVATION: {}KB sent but only {}KB received this window while loss reads {}% "
        "— UDP return path is effectively silent. Switching to paced Datagram/ARQ; if throughput stays pinned at the "
        "floor, use protocol=\"tcp\" or fix the site's UDP/443 state tracking/firewall path.",
        label, from, to, m.sent_bytes / 1000, m.received_bytes / 1000, percent(m.loss, loss));
  }
  return fmt::format("[auto-mode {}] {} → {} (rtt={}us loss={}% cong={} dwelled={}ms)", label, from, to, m.rtt_avg_us,
                     percent(m.loss, loss), m.congestion, dwelled.count());
}

std::string StatusReport::text() const {
  fmt::memory_buffer loss;
  const Measures& m = measures;
  std::optional<PendingText> candidate;
  if (pending) candidate = PendingText{pending->first, static_cast<std::uint64_t>(pending->second.count())};
  return fmt::format(
      "[auto-mode {}] mode={} issue={} conn={} rtt_avg={}us raw_rtt={}us loss={}% cong={} raw_sent={} raw_lost={} "
      "udp_tx={}KB udp_rx={}KB samples={} starved={} candidate={}",
      label, mode, path_issue_text(issue), m.connection, m.rtt_avg_us, m.raw_rtt_us, percent(m.loss, loss),
      m.congestion, m.raw_sent, m.raw_lost, m.sent_bytes / 1000, m.received_bytes / 1000, m.samples, m.starved,
      qurel::protocol::optional_debug(candidate));
}

WireModeJudge::WireModeJudge(std::string label, const track_settings::AutoConfig& settings, Instant start)
    : label_(std::move(label)),
      settings_(settings),
      window_(settings.window_ms),
      half_window_(settings.window_ms / 2),
      dwell_to_reliable_(settings.dwell_to_reliable_ms),
      dwell_to_datagram_(settings.dwell_to_datagram_ms),
      last_status_log_(start) {}

std::string WireModeJudge::start_line() const {
  fmt::memory_buffer loss;
  return fmt::format(
      "[auto-mode {}] supervisor up — datagram only when rtt>={}ms AND loss>={}%; window={}ms dwell_dgm={}ms "
      "dwell_rel={}ms",
      label_, settings_.rtt_reliable_threshold_ms, percent(settings_.loss_reliable_threshold, loss),
      settings_.window_ms, settings_.dwell_to_datagram_ms, settings_.dwell_to_reliable_ms);
}

std::string WireModeJudge::stats_closed_line() const {
  return fmt::format("[auto-mode {}] QUIC stats channel closed — supervisor exiting", label_);
}

PresenceChange WireModeJudge::on_presence(bool value, bool override_set) {
  windows_.clear();
  pending_.reset();
  return {.reset_to_reliable = !value && !override_set,
          .line = fmt::format("[auto-mode {}] video subscribers={} — health window reset", label_, value)};
}

Evaluation WireModeJudge::evaluate(std::uint64_t connection, const Sample& sample, WireMode current,
                                   bool override_set) {
  const Instant now = sample.at;
  windows_.try_emplace(connection, window_).first->second.push(sample);
  std::erase_if(windows_, [&](const auto& entry) {
    return entry.second.empty() || now - entry.second.newest().at > kForgetAfter;
  });

  // The busiest eligible window; a tie goes to the one met later.
  const std::pair<const std::uint64_t, Window>* selected = nullptr;
  std::uint64_t selected_volume = 0;
  for (const auto& entry : windows_) {
    const Window& w = entry.second;
    if (w.newest().at - w.oldest().at < half_window_) continue;
    const std::uint64_t volume = sent_volume(w);
    if (!selected || volume >= selected_volume) {
      selected = &entry;
      selected_volume = volume;
    }
  }
  Evaluation out;
  if (!selected) return out;

  const Measures m = measure(selected->first, selected->second);
  const bool reliable_holds = m.loss < settings_.loss_reliable_threshold ||
                              m.rtt_avg_us < static_cast<std::uint64_t>(settings_.rtt_reliable_threshold_ms) * 1000;
  const WireMode candidate = reliable_holds && !m.starved ? WireMode::Reliable : WireMode::Datagram;
  out.decided = true;
  out.mode = current;
  out.measures = m;
  out.issue = m.starved ? PathIssue::quic_ack_starvation : reliable_holds ? PathIssue::none : PathIssue::quic_loss_hol;

  if (!override_set && candidate != current) {
    const auto dwell = candidate == WireMode::Reliable ? dwell_to_reliable_ : dwell_to_datagram_;
    std::chrono::steady_clock::duration dwelled{0};
    if (!pending_ || pending_->first != candidate) {
      pending_ = std::pair{candidate, now};
    } else {
      dwelled = now - pending_->second;
    }
    if (dwelled >= dwell) {
      out.switched = SwitchReport{.label = label_,
                                  .from = current,
                                  .to = candidate,
                                  .measures = m,
                                  .dwelled = std::chrono::duration_cast<std::chrono::milliseconds>(dwelled)};
      pending_.reset();
    }
  } else {
    pending_.reset();
  }

  if (now - last_status_log_ >= kStatusEvery) {
    last_status_log_ = now;
    StatusReport status{.label = label_, .mode = current, .issue = out.issue, .measures = m, .pending = std::nullopt};
    if (pending_) {
      status.pending = std::pair{pending_->first,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(now - pending_->second)};
    }
    out.status = status;
  }
  return out;
}

}  // namespace velko::auto_mode
