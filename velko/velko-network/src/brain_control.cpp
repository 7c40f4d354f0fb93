#include <velko/network/brain_control.hpp>

#include "arith.hpp"

#include <velko/network/gcc.hpp>

#include <velko/core/env.hpp>
#include <velko/core/json_write.hpp>
#include <velko/core/strict_json.hpp>
#include <velko/core/text.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/config/describe.hpp>
#include <qurel/log/log.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <vector>

namespace velko::network::brain_control {

namespace {

constexpr std::string_view kLog = "velko_network::brain_control";

using qurel::config::J5Kind;
using qurel::config::J5Value;
using qurel::config::ReadError;

ReadError strict(ReadError error) {
  error.dialect = qurel::config::Dialect::json;
  return error;
}

// (width, height): exactly two u32.
std::optional<ReadError> read_resolution(const J5Value& value, std::pair<std::uint32_t, std::uint32_t>& out) {
  if (value.kind != J5Kind::array) return qurel::config::invalid_type(value, "a tuple of size 2");
  if (value.items.size() != 2) {
    return ReadError(fmt::format("invalid length {}, expected a tuple of size 2", value.items.size()), value.pos);
  }
  if (auto error = core::json::required("width", out.first).read(value.items[0])) return error;
  return core::json::required("height", out.second).read(value.items[1]);
}

std::optional<media_wire::WireMode> wire_mode_of(std::string_view lowered) {
  if (lowered == "reliable" || lowered == "rel") return media_wire::WireMode::Reliable;
  if (lowered == "datagram" || lowered == "dgram" || lowered == "dg") return media_wire::WireMode::Datagram;
  return std::nullopt;
}

std::string shown(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("absent");
}

}  // namespace

std::expected<BrainCommand, ReadError> read_brain_command(std::string_view text) {
  auto value = core::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  BrainCommand out;
  const J5Value* resolution = nullptr;
  std::optional<double> repair_rate;
  namespace json = core::json;
  const std::array<json::Field, kCommandFields> f = {
      json::optional("track", out.track),
      json::optional("bitrate_kbps", out.bitrate_kbps),
      json::optional("force_keyframe", out.force_keyframe),
      json::optional("resolution", resolution),
      json::optional("gop_frames", out.gop_frames),
      json::optional("intra_refresh", out.intra_refresh),
      json::optional("fps", out.fps),
      json::optional("wire_mode", out.wire_mode),
      json::optional("repair_rate", repair_rate),
      json::optional("window", out.window),
      json::optional("ceiling_kbps", out.ceiling_kbps),
      json::optional("arq_hold_off_ms", out.arq_hold_off_ms),
      json::optional("arq_renack_ms", out.arq_renack_ms),
      json::optional("arq_deadline_ms", out.arq_deadline_ms),
  };
  if (value->kind == J5Kind::array) {
    // Element i is field i; missing trailing elements stay absent.
    if (value->items.size() > kCommandFields) {
      return std::unexpected(strict(ReadError(
          fmt::format("invalid length {}, expected at most {} elements", value->items.size(), kCommandFields),
          value->pos)));
    }
    for (std::size_t i = 0; i < value->items.size(); ++i) {
      if (auto error = f[i].read(value->items[i])) return std::unexpected(strict(std::move(*error)));
    }
  } else if (auto error = json::read_object(*value, "BrainCommand",
                                            {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11],
                                             f[12], f[13]})) {
    return std::unexpected(std::move(*error));
  }
  if (resolution != nullptr) {
    std::pair<std::uint32_t, std::uint32_t> size;
    if (auto error = read_resolution(*resolution, size)) return std::unexpected(strict(std::move(*error)));
    out.resolution = size;
  }
  if (repair_rate) out.repair_rate = f32_saturating(*repair_rate);
  return out;
}

bool enabled() { return core::env_flag("VELKO_BRAIN_CONTROL", /*empty_means=*/false).value_or(true); }

std::optional<std::string> arq_envelope(const BrainCommand& command) {
  if (!command.arq_hold_off_ms && !command.arq_renack_ms && !command.arq_deadline_ms) return std::nullopt;
  nlohmann::json envelope = nlohmann::json::object();
  if (command.arq_deadline_ms) envelope["deadline_ms"] = *command.arq_deadline_ms;
  if (command.arq_hold_off_ms) envelope["hold_off_ms"] = *command.arq_hold_off_ms;
  if (command.arq_renack_ms) envelope["renack_ms"] = *command.arq_renack_ms;
  // Numbers only: writing cannot fail.
  return core::json::write(envelope).value_or(std::string());
}

void publish_arq_envelope(const qurel::Publisher* publisher, const BrainCommand& command,
                          network_state::ActionSink& actions) {
  std::optional<std::string> envelope = arq_envelope(command);
  if (!envelope) return;
  actions.record_action(network_state::action::ArqEnvelope{
      .hold_off_ms = command.arq_hold_off_ms, .renack_ms = command.arq_renack_ms, .deadline_ms = command.arq_deadline_ms});
  if (publisher == nullptr) {
    QLOG(warn, kLog, "[brain-control] arq envelope ignored — publisher unavailable");
    return;
  }
  const qurel::QResult<void> put = publisher->put(qurel::QBytes(std::move(*envelope))).wait();
  if (!put) {
    QLOG(warn, kLog, "[brain-control] arq envelope put failed: {}", put.error());
    return;
  }
  QLOG(info, kLog, "[brain-control] arq envelope -> router (hold_off={} renack={} deadline={})",
       shown(command.arq_hold_off_ms), shown(command.arq_renack_ms), shown(command.arq_deadline_ms));
}

void apply(levers::VideoLeverBroker& broker, const gcc::SharedGccHandle* allocator, const BrainCommand& command,
           network_state::ActionSink& actions) {
  namespace act = network_state::action;
  if (command.ceiling_kbps) {
    const std::uint32_t kbps = *command.ceiling_kbps;
    if (allocator == nullptr) {
      QLOG(warn, kLog, "[brain-control] ceiling_kbps ignored — no SharedGcc (ABR off)");
    } else {
      // Set first: should the request not be queued, the next allocation still sees it.
      allocator->ceiling_authority().set_external(kbps);
      if (allocator->try_send(gcc::Reallocate{})) {
        QLOG(info, kLog, "[brain-control] external ceiling -> {}",
             kbps == 0 ? std::string("released") : fmt::format("{} kbps", kbps));
      } else {
        QLOG(warn, kLog, "[brain-control] ceiling send failed: allocator channel full or closed");
      }
    }
  }

  std::vector<levers::LeverCommand> list;
  list.reserve(std::variant_size_v<levers::LeverCommand>);
  if (command.bitrate_kbps) {
    list.emplace_back(levers::SetBitrate{*command.bitrate_kbps});
    actions.record_action(act::Bitrate{*command.bitrate_kbps});
  }
  if (command.resolution) {
    const auto [width, height] = *command.resolution;
    list.emplace_back(levers::SetResolution{width, height});
    actions.record_action(act::Resolution{width, height});
  }
  if (command.gop_frames) {
    list.emplace_back(levers::SetGop{*command.gop_frames});
    actions.record_action(act::GopFrames{*command.gop_frames});
  }
  if (command.intra_refresh) {
    list.emplace_back(levers::SetIntraRefresh{*command.intra_refresh});
    actions.record_action(act::IntraRefresh{*command.intra_refresh});
  }
  if (command.fps) {
    list.emplace_back(levers::SetFps{*command.fps});
    actions.record_action(act::FpsCap{*command.fps});
  }
  if (command.repair_rate) {
    list.emplace_back(levers::SetRepairRate{*command.repair_rate});
    actions.record_action(act::RepairRate{*command.repair_rate});
  }
  if (command.window) {
    list.emplace_back(levers::SetWindow{*command.window});
    actions.record_action(act::RepairWindow{*command.window});
  }
  if (command.wire_mode) {
    const std::string lowered = core::ascii_lower(*command.wire_mode);
    if (const auto mode = wire_mode_of(lowered)) {
      list.emplace_back(levers::SetWireMode{*mode});
      if (*mode == media_wire::WireMode::Reliable) {
        actions.record_action(act::WireModeReliable{});
      } else {
        actions.record_action(act::WireModeDatagram{});
      }
    } else {
      QLOG(warn, kLog, "[brain-control] unknown wire_mode '{}' (reliable|datagram)", lowered);
    }
  }
  if (command.force_keyframe.value_or(false)) list.emplace_back(levers::RequestKeyframe{});

  for (const levers::LeverCommand& lever : list) {
    if (!command.track) {
      const std::size_t applied = broker.broadcast(lever);
      QLOG(info, kLog, "[brain-control] {} -> all tracks ({} applied)", lever, applied);
    } else {
      const bool applied = broker.send(*command.track, lever);
      QLOG(info, kLog, "[brain-control] {} -> track '{}' ({})", lever, *command.track,
           applied ? "applied" : "no such track");
    }
  }
}

namespace {

boost::asio::awaitable<void> command_task(qurel::Session session, std::string command_key, std::string envelope_key,
                                          std::shared_ptr<levers::VideoLeverBroker> broker,
                                          std::optional<gcc::SharedGccHandle> allocator,
                                          network_state::ActionSink* actions) {
  qurel::QResult<qurel::Subscriber> subscriber =
      session.declare_subscriber(qurel::KeyExpr::try_from(command_key)).wait();
  if (!subscriber || !subscriber->handler()) {
    QLOG(warn, kLog, "[brain-control] failed to subscribe {}: {}", command_key,
         subscriber ? std::string("no channel") : fmt::format("{}", subscriber.error()));
    co_return;
  }
  std::optional<qurel::Publisher> publisher;
  if (qurel::QResult<qurel::Publisher> declared = session.declare_publisher(qurel::KeyExpr::try_from(envelope_key)).wait()) {
    publisher.emplace(std::move(*declared));
  } else {
    QLOG(warn, kLog, "[brain-control] arq/control publisher failed — ARQ-envelope lever disabled");
  }
  QLOG(info, kLog, "[brain-control] listening on {} — brain actuation ENABLED", command_key);

  const qurel::FifoChannelHandler<qurel::Sample> samples = *subscriber->handler();
  for (;;) {
    // The only error is the channel closed: the session closed or the subscriber went.
    qurel::QResult<qurel::Sample> sample = co_await samples.recv_async();
    if (!sample) co_return;
    // A delete carries no command: read as the empty text, it is refused like one.
    const qurel::buffers::ContiguousBytes payload = sample->payload.to_bytes();
    const std::span<const std::uint8_t> bytes =
        sample->kind == qurel::SampleKind::Delete ? std::span<const std::uint8_t>() : payload.bytes();
    auto command = read_brain_command(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!command) {
      QLOG(warn, kLog, "[brain-control] bad command: {}", command.error().to_string());
      continue;
    }
    publish_arq_envelope(publisher ? &*publisher : nullptr, *command, *actions);
    apply(*broker, allocator ? &*allocator : nullptr, *command, *actions);
  }
}

}  // namespace

std::optional<core::SpawnHandle> spawn_brain_control_owned(const boost::asio::any_io_executor& executor,
                                                           qurel::Session session, std::string org, std::string robot,
                                                           std::shared_ptr<levers::VideoLeverBroker> broker,
                                                           const gcc::SharedGccHandle* allocator,
                                                           network_state::ActionSink& actions) {
  if (!enabled()) return std::nullopt;
  std::optional<gcc::SharedGccHandle> own_allocator;
  if (allocator != nullptr) own_allocator.emplace(*allocator);
  return core::spawn_logged(
      executor, command_task(std::move(session), fmt::format("velko/{}/{}/brain/control", org, robot),
                             fmt::format("velko/{}/{}/arq/control", org, robot), std::move(broker),
                             std::move(own_allocator), &actions));
}

}  // namespace velko::network::brain_control
