// The transport section (transport): unicast and multicast transport settings with their
// QoS and compression switches, the link settings, shared-memory settings with the
// large-message optimisation, and authentication. Records of the configuration record
// mechanism; the runtime reads them when it builds the transport manager.
// Thread safety: plain values.
#pragma once

#include <qurel/config/enum_names.hpp>
#include <qurel/config/record_fwd.hpp>
#include <qurel/config/sections/auth.hpp>
#include <qurel/config/sections/transport_link.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qurel::config {

// A record of one boolean `enabled`; `Traits` gives its name and default. The unicast
// and multicast QoS and compression switches are its four instances.
template <class Traits>
struct SwitchConf {
  bool enabled = Traits::kDefault;

  bool operator==(const SwitchConf&) const = default;
  static const RecordDesc<SwitchConf>& record_desc();
};

namespace detail {
struct QoSUnicastTraits {
  static constexpr std::string_view kName = "QoSUnicastConf";
  static constexpr bool kDefault = true;
};
struct CompressionUnicastTraits {
  static constexpr std::string_view kName = "CompressionUnicastConf";
  static constexpr bool kDefault = false;
};
struct QoSMulticastTraits {
  static constexpr std::string_view kName = "QoSMulticastConf";
  static constexpr bool kDefault = false;
};
struct CompressionMulticastTraits {
  static constexpr std::string_view kName = "CompressionMulticastConf";
  static constexpr bool kDefault = false;
};
}  // namespace detail

using QoSUnicastConf = SwitchConf<detail::QoSUnicastTraits>;
using CompressionUnicastConf = SwitchConf<detail::CompressionUnicastTraits>;
using QoSMulticastConf = SwitchConf<detail::QoSMulticastTraits>;
using CompressionMulticastConf = SwitchConf<detail::CompressionMulticastTraits>;

// A valid accept_source_share: 1 to 100 percent.
bool is_source_share(const std::uint64_t& percent);

// Any combination is stored; `lowlatency` with QoS on is refused by the transport
// manager, not here.
struct TransportUnicastConf {
  std::uint64_t open_timeout = 10000;    // milliseconds
  std::uint64_t accept_timeout = 10000;  // milliseconds
  std::uint64_t accept_pending = 100;
  std::uint64_t max_sessions = 1000;
  std::uint64_t max_links = 1;
  bool lowlatency = false;
  QoSUnicastConf qos = {};
  CompressionUnicastConf compression = {};
  // The share of accept_pending, in percent (1 to 100), that the handshakes of one source
  // address may hold at once: one address cannot lock every other peer out.
  std::uint64_t accept_source_share = 10;

  bool operator==(const TransportUnicastConf&) const = default;
  static const RecordDesc<TransportUnicastConf>& record_desc();
};

// `join_interval` and `max_sessions` are unset only by an explicit null (a missing key
// takes 2500 and 1000); whoever builds a multicast transport from unset values falls
// back to those numbers.
struct TransportMulticastConf {
  std::optional<std::uint64_t> join_interval = 2500;  // milliseconds
  std::optional<std::uint64_t> max_sessions = 1000;
  QoSMulticastConf qos = {};
  CompressionMulticastConf compression = {};

  bool operator==(const TransportMulticastConf&) const = default;
  static const RecordDesc<TransportMulticastConf>& record_desc();
};

enum class ShmInitMode : std::uint8_t { Init, Lazy };

}  // namespace qurel::config

template <>
struct qurel::config::EnumNames<qurel::config::ShmInitMode> {
  static constexpr std::array<EnumEntry<ShmInitMode>, 2> entries{{
      {ShmInitMode::Init, "init", "Init"},
      {ShmInitMode::Lazy, "lazy", "Lazy"},
  }};
};

namespace qurel::config {

struct LargeMessageTransportOpt {
  bool enabled = true;
  std::uint64_t pool_size = 16777216;  // bytes, never 0
  std::uint64_t message_size_threshold = 3072;  // bytes

  bool operator==(const LargeMessageTransportOpt&) const = default;
  static const RecordDesc<LargeMessageTransportOpt>& record_desc();
};

struct ShmConf {
  bool enabled = true;
  ShmInitMode mode = ShmInitMode::Lazy;
  LargeMessageTransportOpt transport_optimization = {};

  bool operator==(const ShmConf&) const = default;
  static const RecordDesc<ShmConf>& record_desc();
};

struct TransportConf {
  TransportUnicastConf unicast = {};
  TransportMulticastConf multicast = {};
  TransportLinkConf link = {};
  ShmConf shared_memory = {};
  AuthConf auth = {};

  bool operator==(const TransportConf&) const = default;
  static const RecordDesc<TransportConf>& record_desc();
};

}  // namespace qurel::config
