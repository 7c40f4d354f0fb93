// The "routing" section: link weights of the routers' link-state graph, the interests
// timeout, and two deprecated keys that are still accepted (with a warning), kept and
// readable by path, but never written and never applied.
// Thread safety: plain values.
#pragma once

#include <qurel/config/record.hpp>
#include <qurel/config/wrappers.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qurel::config {

namespace codec {

// A link weight: the number rules into an unsigned 16-bit integer, then 0 is refused with
// "invalid value: integer `0`, expected a nonzero u16".
struct NonZeroU16 {
  using value_type = std::uint16_t;
  static std::expected<std::uint16_t, ReadError> read(const J5Value& v, Position ctx);
  static void write(std::string& out, std::uint16_t v) { U16::write(out, v); }
  static nlohmann::json to_json(std::uint16_t v) { return v; }
  static void debug(std::string& out, std::uint16_t v) { U16::debug(out, v); }
};

// A deprecated value: the wrapper W holds an optional value of C in `value`; printed as
// W's name with the optional value in parentheses.
template <class W, class C>
struct Deprecated {
  using value_type = W;
  using Inner = Optional<C>;
  static std::expected<W, ReadError> read(const J5Value& v, Position ctx) {
    auto x = Inner::read(v, ctx);
    if (!x) return std::unexpected(std::move(x.error()));
    return W{std::move(*x)};
  }
  static void write(std::string& out, const W& w) { Inner::write(out, w.value); }
  static nlohmann::json to_json(const W& w) { return Inner::to_json(w.value); }
  static void debug(std::string& out, const W& w) {
    out += W::kName;
    out += '(';
    Inner::debug(out, w.value);
    out += ')';
  }
};

}  // namespace codec

struct DeprecatedPeersFailoverBrokering {
  static constexpr std::string_view kName = "DeprecatedPeersFailoverBrokering";
  std::optional<bool> value;
  bool operator==(const DeprecatedPeersFailoverBrokering&) const = default;
};

// Any JSON value, kept whole.
struct DeprecatedRoutingPeer {
  static constexpr std::string_view kName = "DeprecatedRoutingPeer";
  std::optional<nlohmann::json> value;
  bool operator==(const DeprecatedRoutingPeer&) const = default;
};

// The weight this node gives to its link to `dst_qid`; never 0. Unknown keys are skipped.
struct TransportWeight {
  // Both keys are required: this stands only until a read sets the node's id.
  QurelId dst_qid = id_one();
  std::uint16_t weight = 1;

  bool operator==(const TransportWeight&) const = default;
  static const RecordDesc<TransportWeight>& record_desc();

 private:
  static QurelId id_one();
};

// Entries keep their order; a node named twice stays twice (the router strategy refuses it).
struct LinkstateConf {
  std::vector<TransportWeight> transport_weights;

  bool operator==(const LinkstateConf&) const = default;
  static const RecordDesc<LinkstateConf>& record_desc();
};

struct RouterRoutingConf {
  DeprecatedPeersFailoverBrokering peers_failover_brokering;
  LinkstateConf linkstate;

  bool operator==(const RouterRoutingConf&) const = default;
  static const RecordDesc<RouterRoutingConf>& record_desc();
};

struct InterestsConf {
  std::optional<std::uint64_t> timeout;  // milliseconds; unset: the routing core's own

  bool operator==(const InterestsConf&) const = default;
  static const RecordDesc<InterestsConf>& record_desc();
};

struct RoutingConf {
  RouterRoutingConf router;
  DeprecatedRoutingPeer peer;
  InterestsConf interests;

  bool operator==(const RoutingConf&) const = default;
  static const RecordDesc<RoutingConf>& record_desc();
};

}  // namespace qurel::config
