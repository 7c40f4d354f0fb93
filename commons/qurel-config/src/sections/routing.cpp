#include <qurel/config/record.hpp>
#include <qurel/config/sections/routing.hpp>
#include <qurel/config/wrappers.hpp>
#include <qurel/log/log.hpp>

#include <nlohmann/json.hpp>

#include <array>

namespace qurel::config {

namespace codec {

namespace {

// A link weight: the number rules into an unsigned 16-bit integer, then 0 is refused with
// "invalid value: integer `0`, expected a nonzero u16".
struct NonZeroU16 {
  using value_type = std::uint16_t;
  static std::expected<std::uint16_t, ReadError> read(const J5Value& v, Position ctx);
  static void write(std::string& out, std::uint16_t v) { U16::write(out, v); }
  static nlohmann::json to_json(std::uint16_t v) { return v; }
  static void debug(std::string& out, std::uint16_t v) { U16::debug(out, v); }
};

// Any JSON value, kept whole in a box.
struct BoxedAny {
  using value_type = BoxedJson;
  static std::expected<BoxedJson, ReadError> read(const J5Value& v, Position ctx) {
    auto x = Json::read(v, ctx);
    if (!x) return std::unexpected(std::move(x.error()));
    return BoxedJson(std::move(*x));
  }
  static void write(std::string& out, const BoxedJson& v) { Json::write(out, v.get()); }
  static nlohmann::json to_json(const BoxedJson& v) { return v.get(); }
  static void debug(std::string& out, const BoxedJson& v) { Json::debug(out, v.get()); }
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

}  // namespace

std::expected<std::uint16_t, ReadError> NonZeroU16::read(const J5Value& v, Position ctx) {
  auto n = U16::read(v, ctx);
  if (n && *n == 0) return std::unexpected(invalid_value("integer `0`", "a nonzero u16", ctx));
  return n;
}

}  // namespace codec

namespace {

// The warnings come before the value is read: a null or refused value warns too.
void warn_peers_failover_brokering(const J5Value&) {
  QLOG(warn, "qurel_config",
       "`routing.router.peers_failover_brokering` is deprecated and has no effect; please remove it from your "
       "configuration");
}

void warn_routing_peer(const J5Value&) {
  // The text lacks its first backquote; users' log filters may already match it as it is.
  QLOG(warn, "qurel_config",
       "routing.peer.mode` and `routing.peer.linkstate` are deprecated and have no effect; please remove them from "
       "your configuration");
}

}  // namespace

QurelId TransportWeight::id_one() {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& one = *new QurelId{*protocol::QurelIdProto::try_from(std::array<std::uint8_t, 1>{1})};
  return one;
}

const RecordDesc<TransportWeight>& TransportWeight::record_desc() {
  using R = TransportWeight;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("TransportWeight", Defaults::no, UnknownKeys::skip)
                          .field<&R::dst_qid, codec::Id>("dst_qid", {.required = true})
                          .field<&R::weight, codec::NonZeroU16>("weight", {.required = true}));
  return d;
}

const RecordDesc<LinkstateConf>& LinkstateConf::record_desc() {
  using R = LinkstateConf;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("LinkstateConf", Defaults::yes)
          .field<&R::transport_weights, codec::List<codec::Record<TransportWeight>>>("transport_weights"));
  return d;
}

const RecordDesc<RouterRoutingConf>& RouterRoutingConf::record_desc() {
  using R = RouterRoutingConf;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("RouterRoutingConf", Defaults::yes)
          .field<&R::peers_failover_brokering, codec::Deprecated<DeprecatedPeersFailoverBrokering, codec::Bool>>(
              "peers_failover_brokering", {.never_written = true, .read_hook = &warn_peers_failover_brokering})
          .field<&R::linkstate, codec::Record<LinkstateConf>>("linkstate"));
  return d;
}

const RecordDesc<InterestsConf>& InterestsConf::record_desc() {
  using R = InterestsConf;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("InterestsConf", Defaults::yes).field<&R::timeout, codec::Optional<codec::U64>>("timeout"));
  return d;
}

const RecordDesc<RoutingConf>& RoutingConf::record_desc() {
  using R = RoutingConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("RoutingConf", Defaults::yes)
                          .field<&R::router, codec::Record<RouterRoutingConf>>("router")
                          .field<&R::peer, codec::Deprecated<DeprecatedRoutingPeer, codec::BoxedAny>>(
                              "peer", {.never_written = true, .read_hook = &warn_routing_peer})
                          .field<&R::interests, codec::Record<InterestsConf>>("interests"));
  return d;
}

}  // namespace qurel::config
