// The wire-mode supervisor's judgement, without its task: an "automatic" video track moves
// between Datagram (chunks with repair and retransmission) and Reliable (the QUIC stream) by
// what the QUIC statistics of the last window say. WireModeJudge keeps one Window of Samples
// per QUIC connection, judges the busiest connection over its window and applies the
// hysteresis: Reliable while the round-trip time or the loss stays below its threshold,
// Datagram when both are at or above them or when the return path has gone silent
// (acknowledgement starvation), every change held for its dwell time first.
// Every call takes the instant it happens at and the shared values it needs (the current wire
// mode, the override), and returns what to do: what to record, what to write into the
// track's wire mode, which lines to log. The lines are values, formatted only when logged, so
// an evaluation allocates nothing once its windows are warm. The windows are an ordered map by
// connection id: ties among connections are broken the same way on every run.
// Thread safety: a plain object, used by one task at a time. A report's label view lives as
// long as its judge.
#pragma once

#include <velko/media_wire/wire_mode.hpp>
#include <velko/track_settings/auto_config.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::auto_mode {

using Instant = std::chrono::steady_clock::time_point;
using media_wire::WireMode;

// One QUIC statistics value of a connection, as read: the round-trip time and the connection's
// cumulative counters.
struct Sample {
  std::uint64_t rtt_us = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t udp_tx_bytes = 0;
  std::uint64_t udp_rx_bytes = 0;
  Instant at{};  // when it was read
};

// The samples of one connection over the last `span`, oldest first, in a ring that starts with
// room for 256 samples and doubles when full.
class Window {
 public:
  explicit Window(std::chrono::milliseconds span, std::size_t room = 256);

  // Appends `sample`, then drops from the front every sample older than its `at` minus the span
  // (none while the clock is younger than the span); a sample exactly `span` older stays.
  void push(const Sample& sample);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // From the oldest (0) to the newest (size() - 1); only when not empty.
  const Sample& operator[](std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  const Sample& oldest() const { return (*this)[0]; }
  const Sample& newest() const { return (*this)[size_ - 1]; }
  std::chrono::milliseconds span() const { return span_; }

 private:
  std::chrono::milliseconds span_;
  std::vector<Sample> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

enum class PathIssue : std::uint8_t { none, quic_loss_hol, quic_ack_starvation };
// "none", "quic_loss_hol", "quic_ack_starvation".
std::string_view path_issue_text(PathIssue issue);
// "reliable", "datagram": the words the network-state records keep.
std::string_view mode_word(WireMode mode);

// What an evaluation measured over the selected window.
struct Measures {
  std::uint64_t connection = 0;
  std::size_t samples = 0;
  std::uint64_t rtt_avg_us = 0;
  std::uint64_t raw_rtt_us = 0;  // the newest sample's
  std::uint64_t raw_sent = 0;    // the newest sample's sent_packets
  std::uint64_t raw_lost = 0;
  float loss = 0;
  std::uint64_t congestion = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
  bool starved = false;
};

// A switch of the wire mode: the warning "… on ACK STARVATION …" when the window was starved,
// the info line "… → … (rtt=…)" otherwise.
struct SwitchReport {
  std::string_view label;
  WireMode from{};
  WireMode to{};
  Measures measures;
  std::chrono::milliseconds dwelled{0};
  bool warning() const { return measures.starved; }
  std::string text() const;
};

// The periodic status line (at most one per 5 s).
struct StatusReport {
  std::string_view label;
  WireMode mode{};
  PathIssue issue{};
  Measures measures;
  // The candidate waiting for its dwell and how long it has waited so far.
  std::optional<std::pair<WireMode, std::chrono::milliseconds>> pending;
  std::string text() const;
};

// One evaluation of a statistics value.
struct Evaluation {
  // False when no window was eligible: nothing to record, write or log.
  bool decided = false;
  // To record (network_state::record_wire_mode, then record_path_issue): the mode read before
  // any switch, and the path issue.
  WireMode mode{};
  PathIssue issue{};
  // The selected window's figures.
  Measures measures{};
  // The mode to write into the track's wire mode, with its line.
  std::optional<SwitchReport> switched;
  std::optional<StatusReport> status;
};

// What a change of the subscriber presence asks for.
struct PresenceChange {
  // Write Reliable into the track's wire mode and record the path issue "none".
  bool reset_to_reliable = false;
  // "[auto-mode {label}] video subscribers={value} — health window reset".
  std::string line;
};

class WireModeJudge {
 public:
  // `settings` already clamped (AutoConfig::sanitize); `start` is the task's start, the
  // first status line's reference.
  WireModeJudge(std::string label, const track_settings::AutoConfig& settings, Instant start);

  const std::string& label() const { return label_; }
  // "[auto-mode {}] supervisor up — datagram only when rtt>={}ms AND loss>={}%; …".
  std::string start_line() const;
  // "[auto-mode {}] QUIC stats channel closed — supervisor exiting".
  std::string stats_closed_line() const;

  // The subscriber presence became `value`: every window and the pending candidate are
  // forgotten.
  PresenceChange on_presence(bool value, bool override_set);

  // A statistics value of `connection`, read at `sample.at` while the track has subscribers:
  // `current` is the track's wire mode now, `override_set` whether the adaptation owns it.
  Evaluation evaluate(std::uint64_t connection, const Sample& sample, WireMode current, bool override_set);

  // The windows, by connection id (for tests and benchmarks).
  const std::map<std::uint64_t, Window>& windows() const { return windows_; }

 private:
  const std::string label_;
  const track_settings::AutoConfig settings_;
  const std::chrono::milliseconds window_;
  const std::chrono::milliseconds half_window_;
  const std::chrono::milliseconds dwell_to_reliable_;
  const std::chrono::milliseconds dwell_to_datagram_;

  std::map<std::uint64_t, Window> windows_;
  std::optional<std::pair<WireMode, Instant>> pending_;
  Instant last_status_log_;
};

}  // namespace velko::auto_mode
