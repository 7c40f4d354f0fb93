// QoS overwrite rules (qos/network): each rule selects messages (by kind, key expression,
// peer node id, interface, link protocol, direction, current QoS and payload size) and
// names the QoS values to put on them (QosOverwrites). The current QoS is a QosFilter, a
// priority is a name or a signed increment (PriorityUpdateConf), and payload sizes a
// range written "start..end" with either end open (ConfRange). The rule refuses keys it
// does not know; its value records skip them. Thread safety: plain values and stateless
// codecs.
#pragma once

#include <qurel/config/keyexpr_codec.hpp>
#include <qurel/config/non_empty_vector.hpp>
#include <qurel/config/qos/names.hpp>
#include <qurel/config/record_fwd.hpp>
#include <qurel/config/sections/interceptor.hpp>
#include <qurel/config/wrappers.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qurel::config {

// An absolute priority, or a number of levels (-7..+7) to move a message's priority by.
struct PriorityUpdateConf {
  std::variant<qos::PriorityConf, std::int8_t> value = qos::PriorityConf::Data;

  bool operator==(const PriorityUpdateConf&) const = default;
};

// Payload sizes from `start` to `end`, both included; an unset bound leaves that side
// open. A start above the end is kept as read.
struct ConfRange {
  std::optional<std::uint64_t> start = {};
  std::optional<std::uint64_t> end = {};

  // "5..7", "10..", "..1024", "..". Errors: "invalid range" (no ".."), "invalid range
  // bound" (a bound that is not an optional "+" and decimal digits within 64 bits).
  static std::expected<ConfRange, std::string_view> parse(std::string_view text);
  std::string to_string() const;

  bool operator==(const ConfRange&) const = default;
};

namespace codec {

// A priority name, or an integer from -7 to 7: "invalid priority increment (> +7)",
// "invalid priority increment (< -7)", anything else "invalid type: …, expected
// priority string or increment integer".
struct PriorityUpdate {
  using value_type = PriorityUpdateConf;
  static std::expected<PriorityUpdateConf, ReadError> read(const J5Value& v, Position ctx);
  static void write(std::string& out, const PriorityUpdateConf& p);
  static nlohmann::json to_json(const PriorityUpdateConf& p);
  static void debug(std::string& out, const PriorityUpdateConf& p);
};

// A range text; any other value "invalid type: …, expected range string".
struct Range {
  using value_type = ConfRange;
  static std::expected<ConfRange, ReadError> read(const J5Value& v, Position ctx);
  static void write(std::string& out, const ConfRange& r);
  static nlohmann::json to_json(const ConfRange& r);
  static void debug(std::string& out, const ConfRange& r);
};

}  // namespace codec

// What a rule sets on the messages it selects; an unset value leaves the message's own.
struct QosOverwrites {
  std::optional<qos::CongestionControlConf> congestion_control = {};
  std::optional<PriorityUpdateConf> priority = {};
  std::optional<bool> express = {};

  bool operator==(const QosOverwrites&) const = default;
  static const RecordDesc<QosOverwrites>& record_desc();
};

// The QoS a message must carry for a rule to apply; an unset value places no condition.
struct QosFilter {
  std::optional<qos::CongestionControlConf> congestion_control = {};
  std::optional<qos::PriorityConf> priority = {};
  std::optional<bool> express = {};
  std::optional<qos::ReliabilityConf> reliability = {};

  bool operator==(const QosFilter&) const = default;
  static const RecordDesc<QosFilter>& record_desc();
};

// One rule. Selectors left unset select every message; a list, where given, holds at
// least one element. Ids are not checked for repeats here: the interceptor refuses them.
struct QosOverwriteItemConf {
  std::optional<std::string> id = {};
  std::optional<NonEmptyVector<QurelId>> qids = {};
  std::optional<NonEmptyVector<std::string>> interfaces = {};
  std::optional<NonEmptyVector<InterceptorLink>> link_protocols = {};
  NonEmptyVector<qos::QosOverwriteMessage> messages = {};  // required
  std::optional<NonEmptyVector<OwnedKeyExpr>> key_exprs = {};
  QosOverwrites overwrite = {};  // required
  std::optional<NonEmptyVector<InterceptorFlow>> flows = {};
  std::optional<QosFilter> qos = {};
  std::optional<ConfRange> payload_size = {};

  bool operator==(const QosOverwriteItemConf&) const = default;
  static const RecordDesc<QosOverwriteItemConf>& record_desc();
};

}  // namespace qurel::config
