// Fuzz target for the adaptation-command reader: the bytes are read as one command. Oracles
// besides the sanitizers:
//  1. reading is deterministic: the same bytes give the same command or the same refusal;
//  2. an accepted command, applied to a broker with one track, leaves that track exactly one
//     lever per lever field it carries (an unknown wire mode none, force_keyframe false none)
//     when it names that track or none, and nothing when it names another.
#include "fuzz_check.hpp"

#include <velko/network/brain_control.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using qurel::fuzz::check;
namespace bc = velko::network::brain_control;
namespace lv = velko::network::levers;
namespace ns = velko::network::network_state;

std::size_t lever_fields(const bc::BrainCommand& c) {
  return static_cast<std::size_t>(c.bitrate_kbps.has_value()) + c.resolution.has_value() + c.gop_frames.has_value() +
         c.intra_refresh.has_value() + c.fps.has_value() + c.repair_rate.has_value() + c.window.has_value() +
         c.wire_mode.has_value() + c.force_keyframe.value_or(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
