// Adaptation commands: an outside controller steers a robot's video tracks by publishing JSON
// commands on velko/{org}/{robot}/brain/control. The command task reads each sample as a
// BrainCommand, publishes its ARQ timings (if any) on velko/{org}/{robot}/arq/control for the
// relay, sets or releases the shared allocator's external bitrate ceiling, and turns the rest
// into levers for one track or for every registered track (levers.hpp).
// A command is one JSON object whose members are all optional (null counts as absent, unknown
// members are ignored, a listed member given twice makes it invalid), or a JSON array of at most
// 14 elements read as those members in the order of BrainCommand's fields. A command that is not
// exactly its record is dropped whole, with a warning; nothing of it is applied.
// Values are passed on unchanged: whoever may publish on the key reaches the tracks, so the
// track workers bound every lever to the track's configured limits.
// Logs on "velko_network::brain_control" with the tag "[brain-control]".
// Thread safety: read_brain_command and enabled are pure apart from the environment; apply may
// be called from any thread.
#pragma once

#include <velko/network/levers.hpp>
#include <velko/network/network_state_signals.hpp>

#include <velko/core/spawn_logged.hpp>

#include <qurel/config/json5.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qurel {
class Publisher;
class Session;
}  // namespace qurel

namespace velko::network::gcc {
class SharedGccHandle;
}  // namespace velko::network::gcc

namespace velko::network::brain_control {

// Fields in their array order.
struct BrainCommand {
  std::optional<std::string> track{};
  std::optional<std::uint32_t> bitrate_kbps{};
  std::optional<bool> force_keyframe{};
  // (width, height).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution{};
  std::optional<std::uint32_t> gop_frames{};
  std::optional<bool> intra_refresh{};
  std::optional<std::uint32_t> fps{};
  std::optional<std::string> wire_mode{};
  // Any JSON number; beyond the f32 range an infinity.
  std::optional<float> repair_rate{};
  std::optional<std::uint16_t> window{};
  // 0 releases the external ceiling.
  std::optional<std::uint32_t> ceiling_kbps{};
  std::optional<std::uint64_t> arq_hold_off_ms{};
  std::optional<std::uint64_t> arq_renack_ms{};
  std::optional<std::uint64_t> arq_deadline_ms{};

  friend bool operator==(const BrainCommand&, const BrainCommand&) = default;
};

inline constexpr std::size_t kCommandFields = 14;

// Reads one command from strict JSON text. Errors: the reader's refusal ("duplicate field
// `fps` at line 1 column 12", "invalid length 15, expected at most 14 elements at line 1
// column 1", ...).
std::expected<BrainCommand, qurel::config::ReadError> read_brain_command(std::string_view text);

// VELKO_BRAIN_CONTROL, read on every call: unset (or not UTF-8) on; trimmed and lower-cased,
// "", "0", "no", "off" and "false" off; anything else on.
bool enabled();

// The ARQ envelope: a compact JSON object of the present ARQ timings, keys "deadline_ms",
// "hold_off_ms", "renack_ms" in that order; nothing when the command has none.
std::optional<std::string> arq_envelope(const BrainCommand& command);

// When the command carries ARQ timings: records them in `actions`, then puts the envelope on
// `publisher` and waits for the put (a warning without a publisher or when the put fails).
void publish_arq_envelope(const qurel::Publisher* publisher, const BrainCommand& command,
                          network_state::ActionSink& actions = network_state::process_action_sink());

// Applies a command: the external ceiling through `allocator` (none: a warning), then the
// levers to `command.track` or to every track, each recorded in `actions` and logged.
void apply(levers::VideoLeverBroker& broker, const gcc::SharedGccHandle* allocator, const BrainCommand& command,
           network_state::ActionSink& actions = network_state::process_action_sink());

// Starts the command task on `executor` with `session` (its own from then on), a subscriber on
// velko/{org}/{robot}/brain/control and a publisher on velko/{org}/{robot}/arq/control; nothing
// (and nothing started) when enabled() answers false. The task serves until the subscription
// ends (the session closed) or abort() ends it at its current wait. `allocator` is copied;
// `actions` must outlive the task.
std::optional<core::SpawnHandle> spawn_brain_control_owned(
    const boost::asio::any_io_executor& executor, qurel::Session session, std::string org, std::string robot,
    std::shared_ptr<levers::VideoLeverBroker> broker, const gcc::SharedGccHandle* allocator,
    network_state::ActionSink& actions = network_state::process_action_sink());

}  // namespace velko::network::brain_control
