// The names of QoS values in configuration: congestion control, priority, reliability,
// publisher locality and the message kinds of QoS overwrite rules. Each is read from a
// string or from an object whose first key is the name (JSON5), or, in typed access, from
// a string or an object of exactly one member whose value is null; written as its name.
// Their codec is qos::Name (src/qos/name_codec.hpp). Thread safety: plain values.
#pragma once

#include <qurel/config/enum_names.hpp>
#include <qurel/config/json5.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

namespace qurel::config::qos {

enum class CongestionControlConf : std::uint8_t { Drop, Block, BlockFirst };

// Numbered as the priority levels of the same names; Control (0) cannot be configured.
enum class PriorityConf : std::uint8_t {
  RealTime = 1,
  InteractiveHigh = 2,
  InteractiveLow = 3,
  DataHigh = 4,
  Data = 5,
  DataLow = 6,
  Background = 7,
};

enum class ReliabilityConf : std::uint8_t { BestEffort, Reliable };

enum class PublisherLocalityConf : std::uint8_t { SessionLocal, Remote, Any };

enum class QosOverwriteMessage : std::uint8_t { Put, Delete, Query };

}  // namespace qurel::config::qos

template <>
struct qurel::config::EnumNames<qurel::config::qos::CongestionControlConf> {
  using E = qos::CongestionControlConf;
  static constexpr std::array<EnumEntry<E>, 3> entries{{
      {E::Drop, "drop", "Drop"},
      {E::Block, "block", "Block"},
      {E::BlockFirst, "block_first", "BlockFirst"},
  }};
};

template <>
struct qurel::config::EnumNames<qurel::config::qos::PriorityConf> {
  using E = qos::PriorityConf;
  static constexpr std::array<EnumEntry<E>, 7> entries{{
      {E::RealTime, "real_time", "RealTime"},
      {E::InteractiveHigh, "interactive_high", "InteractiveHigh"},
      {E::InteractiveLow, "interactive_low", "InteractiveLow"},
      {E::DataHigh, "data_high", "DataHigh"},
      {E::Data, "data", "Data"},
      {E::DataLow, "data_low", "DataLow"},
      {E::Background, "background", "Background"},
  }};
};

template <>
struct qurel::config::EnumNames<qurel::config::qos::ReliabilityConf> {
  using E = qos::ReliabilityConf;
  static constexpr std::array<EnumEntry<E>, 2> entries{{
      {E::BestEffort, "best_effort", "BestEffort"},
      {E::Reliable, "reliable", "Reliable"},
  }};
};

template <>
struct qurel::config::EnumNames<qurel::config::qos::PublisherLocalityConf> {
  using E = qos::PublisherLocalityConf;
  static constexpr std::array<EnumEntry<E>, 3> entries{{
      {E::SessionLocal, "session_local", "SessionLocal"},
      {E::Remote, "remote", "Remote"},
      {E::Any, "any", "Any"},
  }};
};

template <>
struct qurel::config::EnumNames<qurel::config::qos::QosOverwriteMessage> {
  using E = qos::QosOverwriteMessage;
  static constexpr std::array<EnumEntry<E>, 3> entries{{
      {E::Put, "put", "Put"},
      {E::Delete, "delete", "Delete"},
      {E::Query, "query", "Query"},
  }};
};

namespace qurel::config::qos {

// The priority whose configuration name is exactly `name`; otherwise the unknown-variant
// refusal listing the seven names, placed at `at`.
std::expected<PriorityConf, ReadError> priority_from_name(std::string_view name, Position at);

}  // namespace qurel::config::qos
