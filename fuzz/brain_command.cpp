// Fuzz target for the two readers of operators' JSON: the bytes are read as one adaptation
// command and as one incident trigger. Oracles besides the sanitizers:
//  1. reading is deterministic: the same bytes give the same record or the same refusal;
//  2. an accepted command, applied to a broker with one track, leaves that track exactly one
//     lever per lever field it carries (an unknown wire mode none, force_keyframe false none)
//     when it names that track or none, and nothing when it names another;
//  3. an accepted trigger waits at most 30 s, and the collector answers it at most once.
#include "fuzz_check.hpp"

#include <velko/network/brain_control.hpp>
#include <velko/network/incident_windows.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using qurel::fuzz::check;
namespace bc = velko::network::brain_control;
namespace lv = velko::network::levers;
namespace ns = velko::network::network_state;
namespace ft = velko::network::frame_telemetry;

std::size_t lever_fields(const bc::BrainCommand& c) {
  return static_cast<std::size_t>(c.bitrate_kbps.has_value()) + c.resolution.has_value() + c.gop_frames.has_value() +
         c.intra_refresh.has_value() + c.fps.has_value() + c.repair_rate.has_value() + c.window.has_value() +
         c.wire_mode.has_value() + c.force_keyframe.value_or(false);
}

void read_trigger(std::string_view text) {
  const auto trigger = ft::read_incident_trigger(text);
  const auto again = ft::read_incident_trigger(text);
  check(trigger.has_value() == again.has_value(), "reading a trigger is deterministic");
  if (!trigger) {
    check(trigger.error() == again.error(), "the same refusal of a trigger");
    return;
  }
  check(*trigger == *again, "the same trigger");
  check(ft::window_wait(*trigger) <= ft::MAX_WINDOW_WAIT, "a window waits at most 30 s");
  (void)ft::window_bounds(*trigger);
  ft::IncidentCollector collector;
  const bool answered = collector.decide(*trigger, 0).decision == ft::IncidentCollector::Decision::answer;
  check(collector.decide(*trigger, 0).decision == ft::IncidentCollector::Decision::ignore, "answered at most once");
  check(answered == ((trigger->phase == "start" || trigger->phase == "close") && !trigger->session_id.empty()),
        "answered exactly when its phase and session allow");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_trigger(text);
  const auto command = bc::read_brain_command(text);
  const auto again = bc::read_brain_command(text);
  check(command.has_value() == again.has_value(), "reading is deterministic");
  if (!command) {
    check(command.error() == again.error(), "the same refusal");
    return 0;
  }
  check(*command == *again, "the same command");

  static ns::NetworkSignals signals;
  const auto broker = lv::VideoLeverBroker::create();
  const auto mailbox = broker->register_track("t");
  bc::apply(*broker, nullptr, *command, signals);
  const std::size_t taken = mailbox->take().size();
  const std::size_t fields = lever_fields(*command);
  if (command->track && *command->track != "t") {
    check(taken == 0, "a command for another track leaves this one alone");
  } else {
    check(taken == fields || (command->wire_mode && taken + 1 == fields), "one lever per lever field");
  }
  return 0;
}
