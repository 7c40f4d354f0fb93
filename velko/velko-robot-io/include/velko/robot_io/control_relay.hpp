// The control relay and its frame-age gate. Operator control arrives on "{prefix}/{channel}";
// one relay task per channel re-publishes each sample, payload and timestamp unchanged, on
// "{prefix}/gated/{channel}", where the robot's own consumers listen. On the way it drops
// control that is stale by the synchronised fabric clock, and control that arrives while the
// operator's latest frame-age report (on "{prefix}/_gate/frame_age") says the video it shows is
// too old. Drops are reported at most once a second per kind, counting every drop since the
// previous report.
// Frame-age report: the first 4 bytes are the age in ms, big-endian; further bytes are ignored,
// a shorter report is ignored. With an end-to-end cipher the report is an envelope sealed for
// the signal key and a report that does not open is logged and ignored.
// The tasks run on the calling runtime and end when their subscription ends (the session
// closed) or when a declaration fails (logged); the caller ends them by aborting the returned
// handles. Logs on "velko_network::control_relay".
// Thread safety: a GateHandle may be used from any thread; the spawn functions are called from
// a thread that runs a velko::rt::Runtime; decode_frame_age is pure.
#pragma once

#include <velko/core/e2e.hpp>

#include <qurel/api/session.hpp>
#include <qurel/runtime/task_handle.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velko::robot_io {

// The gate's settings, from the robot's control configuration.
struct GateSettings {
  // Reported ages at or above this close the gate.
  std::uint32_t max_age_ms = 1000;
  // A report counts while it is at most this old.
  std::uint32_t signal_window_ms = 500;
  // When false the gate never closes.
  bool enabled = false;
};

// The latest frame-age report, written by the gate listener and read by every relay.
// Thread safety: every member may be called from any thread; each takes the lock for one read
// or one store and never waits otherwise.
class GateState {
 public:
  using Clock = std::chrono::steady_clock;

  struct Report {
    std::optional<Clock::time_point> last_signal_at;
    std::uint32_t age_ms = 0;
  };

  GateState();
  ~GateState();
  GateState(const GateState&) = delete;
  GateState& operator=(const GateState&) = delete;

  void record(std::uint32_t age_ms, Clock::time_point now);
  Report snapshot() const;

 private:
  struct Guarded;
  std::unique_ptr<Guarded> guarded_;
};

class GateHandle {
 public:
  GateHandle(std::shared_ptr<GateState> state, GateSettings settings)
      : state_(std::move(state)), settings_(settings) {}

  // Whether control is withheld now: enabled, a report arrived at most signal_window_ms ago
  // (exactly the window still counts) and its age is at least max_age_ms.
  bool is_gated() const { return is_gated(GateState::Clock::now()); }
  bool is_gated(GateState::Clock::time_point now) const;

  const GateSettings& settings() const { return settings_; }
  GateState& state() const { return *state_; }

 private:
  std::shared_ptr<GateState> state_;
  GateSettings settings_;
};

namespace control_relay {

std::string input_key(std::string_view prefix, std::string_view channel);
std::string output_key(std::string_view prefix, std::string_view channel);
std::string signal_key(std::string_view prefix);

// A fresh gate (no report) and the task that listens for frame-age reports on the signal key.
std::pair<GateHandle, qurel::runtime::TaskHandle<void>> spawn_gate_owned(qurel::Session session, std::string prefix,
                                                                          GateSettings settings,
                                                                          std::optional<core::E2eCipher> cipher);

// One relay task per channel, in channel order; none for an empty list.
std::vector<qurel::runtime::TaskHandle<void>> spawn_owned(qurel::Session session, std::string prefix,
                                                          const std::vector<std::string>& channels, GateHandle gate);

// The age a report carries: none for fewer than 4 bytes (after opening). Error: the display
// text of the cipher's failure to open the envelope for `topic`.
std::expected<std::optional<std::uint32_t>, std::string> decode_frame_age(std::string_view topic,
                                                                          std::span<const std::uint8_t> payload,
                                                                          const std::optional<core::E2eCipher>& cipher);

}  // namespace control_relay
}  // namespace velko::robot_io
