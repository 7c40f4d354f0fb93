#include <qurel/config/mode_dependent.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/scouting.hpp>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace qurel::config {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    out.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  out.port = *port;
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, host.c_str(), out.bytes.data()) != 1) return std::nullopt;
  return out;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return v6 ? fmt::format("[{}]:{}", buf, port) : fmt::format("{}:{}", buf, port);
}

namespace codec {

namespace {

// A string holding a socket address. Errors: "invalid socket address syntax"; any other
// kind of value "invalid type: {}, expected socket address".
struct SocketAddr {
  using value_type = SocketAddress;
  static std::expected<SocketAddress, ReadError> read(const J5Value& v, Position ctx);
  static void write(std::string& out, const SocketAddress& a) { write_json_string(out, a.to_string()); }
  static nlohmann::json to_json(const SocketAddress& a) { return a.to_string(); }
  static void debug(std::string& out, const SocketAddress& a) { out += a.to_string(); }
};

}  // namespace

std::expected<SocketAddress, ReadError> SocketAddr::read(const J5Value& v, Position) {
  if (v.kind != J5Kind::string) return std::unexpected(invalid_type(v, "socket address"));
  auto a = SocketAddress::parse(v.text);
  if (!a) return std::unexpected(ReadError("invalid socket address syntax", v.pos));
  return *a;
}

}  // namespace codec

const RecordDesc<ScoutingMulticastConf>& ScoutingMulticastConf::record_desc() {
  using R = ScoutingMulticastConf;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("ScoutingMulticastConf", Defaults::yes)
          .field<&R::enabled, codec::Optional<codec::Bool>>("enabled")
          .field<&R::address, codec::Optional<codec::SocketAddr>>("address")
          .field<&R::interface, codec::Optional<codec::String>>("interface")
          .field<&R::ttl, codec::Optional<codec::U32>>("ttl")
          .field<&R::autoconnect, codec::Optional<codec::ModeDependentMatcher>>("autoconnect")
          .field<&R::autoconnect_strategy, codec::Optional<codec::ModeDependentStrategy>>("autoconnect_strategy")
          .field<&R::listen, codec::Optional<codec::ModeDependentBool>>("listen"));
  return d;
}

const RecordDesc<GossipConf>& GossipConf::record_desc() {
  using R = GossipConf;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("GossipConf", Defaults::yes)
          .field<&R::enabled, codec::Optional<codec::Bool>>("enabled")
          .field<&R::multihop, codec::Optional<codec::Bool>>("multihop")
          .field<&R::target, codec::Optional<codec::ModeDependentMatcher>>("target")
          .field<&R::autoconnect, codec::Optional<codec::ModeDependentMatcher>>("autoconnect")
          .field<&R::autoconnect_strategy, codec::Optional<codec::ModeDependentStrategy>>("autoconnect_strategy"));
  return d;
}

const RecordDesc<ScoutingConf>& ScoutingConf::record_desc() {
  using R = ScoutingConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("ScoutingConf", Defaults::yes)
                          .field<&R::timeout, codec::Optional<codec::U64>>("timeout")
                          .field<&R::delay, codec::Optional<codec::U64>>("delay")
                          .field<&R::multicast, codec::Record<ScoutingMulticastConf>>("multicast")
                          .field<&R::gossip, codec::Record<GossipConf>>("gossip"));
  return d;
}

}  // namespace qurel::config
