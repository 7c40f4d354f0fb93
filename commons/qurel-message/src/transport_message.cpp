#include <qurel/message/transport_message.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>

namespace qurel::message {

namespace {

template <class T>
void field(std::string& out, std::string_view name, const std::optional<T>& ext) {
  if (!ext) return;
  if constexpr (std::is_same_v<T, ExtUnit>) {
    fmt::format_to(std::back_inserter(out), ", {}", name);
  } else if constexpr (std::is_same_v<T, ExtQ64>) {
    fmt::format_to(std::back_inserter(out), ", {}: {}", name, ext->value);
  } else {
    fmt::format_to(std::back_inserter(out), ", {}: {} bytes", name, ext->value.len());
  }
}

std::string lease_str(std::chrono::nanoseconds lease) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(lease).count());
}

template <class M>
std::string init_str(std::string_view name, const M& m, const buffers::QSlice* cookie) {
  std::string out = fmt::format("{} {{ version: {}, whatami: {}, qid: {}, resolution: {:#04x}, batch_size: {}", name,
                                m.version, m.whatami, m.qid, m.resolution.as_u8(), m.batch_size);
  if (cookie != nullptr) fmt::format_to(std::back_inserter(out), ", cookie: {} bytes", cookie->len());
  field(out, "ext_qos", m.ext_qos);
  field(out, "ext_qos_link", m.ext_qos_link);
  field(out, "ext_shm", m.ext_shm);
  field(out, "ext_auth", m.ext_auth);
  field(out, "ext_mlink", m.ext_mlink);
  field(out, "ext_lowlatency", m.ext_lowlatency);
  field(out, "ext_compression", m.ext_compression);
  field(out, "ext_patch", m.ext_patch);
  field(out, "ext_region_name", m.ext_region_name);
  out += " }";
  return out;
}

template <class M>
std::string open_str(std::string_view name, const M& m, const buffers::QSlice* cookie) {
  std::string out = fmt::format("{} {{ lease: {}, initial_sn: {}", name, lease_str(m.lease), m.initial_sn);
  if (cookie != nullptr) fmt::format_to(std::back_inserter(out), ", cookie: {} bytes", cookie->len());
  field(out, "ext_qos", m.ext_qos);
  field(out, "ext_shm", m.ext_shm);
  field(out, "ext_auth", m.ext_auth);
  field(out, "ext_mlink", m.ext_mlink);
  field(out, "ext_lowlatency", m.ext_lowlatency);
  field(out, "ext_compression", m.ext_compression);
  field(out, "ext_south", m.ext_south);
  out += " }";
  return out;
}

}  // namespace

QResult<protocol::Bound> south_bound(const ExtQ64& ext_south) {
  return protocol::bound_try_from(static_cast<std::uint8_t>(ext_south.value));
}

std::string_view close_reason_name(std::uint8_t reason) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "GENERIC", "UNSUPPORTED", "INVALID", "MAX_SESSIONS", "MAX_LINKS", "EXPIRED", "UNRESPONSIVE", "CONNECTION_TO_SELF"};
  return reason < kNames.size() ? kNames[reason] : "UNKNOWN";
}

std::string to_string(const InitSyn& m) { return init_str("InitSyn", m, nullptr); }
std::string to_string(const InitAck& m) { return init_str("InitAck", m, &m.cookie); }
std::string to_string(const OpenSyn& m) { return open_str("OpenSyn", m, &m.cookie); }
std::string to_string(const OpenAck& m) { return open_str("OpenAck", m, nullptr); }
std::string to_string(const Close& m) {
  return fmt::format("Close {{ reason: {}, session: {} }}", close_reason_name(m.reason), m.session);
}
std::string to_string(const KeepAlive&) { return "KeepAlive"; }
std::string to_string(const FrameHeader& m) {
  return fmt::format("FrameHeader {{ reliability: {}, sn: {}, ext_qos: {} }}", m.reliability, m.sn, m.ext_qos);
}
std::string to_string(const Frame& m) {
  std::string out =
      fmt::format("Frame {{ reliability: {}, sn: {}, ext_qos: {}, payload: [", m.reliability, m.sn, m.ext_qos);
  for (std::size_t i = 0; i < m.payload.size(); ++i) {
    if (i != 0) out += ", ";
    out += to_string(m.payload[i].as_ref());
  }
  out += "] }";
  return out;
}
std::string to_string(const FragmentHeader& m) {
  return fmt::format("FragmentHeader {{ reliability: {}, more: {}, sn: {}, ext_qos: {}, ext_first: {}, ext_drop: {} }}",
                     m.reliability, m.more, m.sn, m.ext_qos, m.ext_first, m.ext_drop);
}
std::string to_string(const Fragment& m) {
  return fmt::format(
      "Fragment {{ reliability: {}, more: {}, sn: {}, ext_qos: {}, ext_first: {}, ext_drop: {}, payload: {} bytes }}",
      m.reliability, m.more, m.sn, m.ext_qos, m.ext_first, m.ext_drop, m.payload.len());
}
std::string to_string(const Join& m) {
  std::string out = fmt::format(
      "Join {{ version: {}, whatami: {}, qid: {}, resolution: {:#04x}, batch_size: {}, lease: {}, next_sn: {}/{}",
      m.version, m.whatami, m.qid, m.resolution.as_u8(), m.batch_size, lease_str(m.lease), m.next_sn.reliable,
      m.next_sn.best_effort);
  if (m.ext_qos) out += ", ext_qos";
  field(out, "ext_shm", m.ext_shm);
  if (m.ext_patch != 0) fmt::format_to(std::back_inserter(out), ", ext_patch: {}", m.ext_patch);
  out += " }";
  return out;
}
std::string to_string(const TransportOam& m) {
  std::string body = "none";
  if (const auto* v = std::get_if<std::uint64_t>(&m.body)) body = fmt::format("{}", *v);
  if (const auto* b = std::get_if<buffers::QBuf>(&m.body)) body = fmt::format("{} bytes", b->len());
  return fmt::format("OAM {{ id: {}, body: {} }}", m.id, body);
}
std::string to_string(const TransportMessage& m) {
  return std::visit([](const auto& body) { return to_string(body); }, m.body);
}
std::string to_string(const TransportMessageLowLatency& m) {
  return std::visit(
      [](const auto& body) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(body)>, NetworkMessage>) {
          return to_string(body.as_ref());
        } else {
          return to_string(body);
        }
      },
      m.body);
}
std::string to_string(const TransportMessageLowLatencyRef& m) {
  return std::visit([](const auto& body) { return to_string(body); }, m.body);
}

}  // namespace qurel::message
