// The handle, the peer and auth-id records, and the negotiated configuration of a unicast
// transport.
#include <qurel/transport/transport_auth_id.hpp>
#include <qurel/transport/transport_config_unicast.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_peer.hpp>
#include <qurel/transport/transport_unicast.hpp>
#include <qurel/transport/transport_unicast_trait.hpp>

#include <qurel/log/log.hpp>
#include <qurel/protocol/optional_debug.hpp>
#include <qurel/protocol/utf8.hpp>
#include <qurel/task/to_completion.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qurel::transport {

namespace {

constexpr std::string_view kUnicastLog = "qurel::transport::unicast";

std::string links_debug(const std::vector<links::Link>& links) {
  std::string out = "[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i > 0) out += ", ";
    out += links[i].debug_string();
  }
  return out + "]";
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TransportConfigUnicast

bool operator==(const TransportConfigUnicast& a, const TransportConfigUnicast& b) {
  const auto same_shm = [](const std::optional<TransportShmConfig>& x, const std::optional<TransportShmConfig>& y) {
    if (x.has_value() != y.has_value()) return false;
    return !x || x->partner_protocols() == y->partner_protocols();
  };
  return a.qid == b.qid && a.whatami == b.whatami && a.region_name == b.region_name && a.bound == b.bound &&
         a.sn_resolution == b.sn_resolution && a.tx_initial_sn == b.tx_initial_sn && a.is_qos == b.is_qos &&
         a.multilink == b.multilink && same_shm(a.shm, b.shm) && a.is_lowlatency == b.is_lowlatency &&
         a.auth_id == b.auth_id && a.patch == b.patch;
}

std::string to_string(const TransportConfigUnicast& c) {
  const std::string multilink =
      c.multilink ? fmt::format("Some({}{})", hex(c.multilink->modulus()), hex(c.multilink->exponent())) : "None";
  const std::string shm = c.shm ? fmt::format("Some({})", c.shm->partner_protocols()) : "None";
  const std::string auth = c.auth_id.user ? fmt::format("Some({})", *c.auth_id.user) : "None";
  const std::string bound = c.bound ? fmt::format("Some({})", protocol::bound_debug_name(*c.bound)) : "None";
  return fmt::format(
      "TransportConfigUnicast {{ qid: {}, whatami: {}, region_name: {}, bound: {}, sn_resolution: {}, "
      "tx_initial_sn: {}, is_qos: {}, multilink: {}, shm: {}, is_lowlatency: {}, auth_id: UsrPwdId({}), patch: {} }}",
      c.qid, c.whatami, protocol::optional_debug(c.region_name), bound, protocol::bits_debug_name(c.sn_resolution),
      c.tx_initial_sn, c.is_qos, multilink, shm, c.is_lowlatency, auth, c.patch);
}

// ---------------------------------------------------------------------------------------------
// TransportPeer, TransportAuthId

std::string to_string(const TransportPeer& p) {
  return fmt::format("TransportPeer {{ qid: {}, whatami: {}, is_qos: {}, links: {}, is_shm: {}, region_name: {} }}",
                     p.qid, p.whatami, p.is_qos, links_debug(p.links), p.is_shm,
                     protocol::optional_debug(p.region_name));
}

void TransportAuthId::set_username(const std::optional<std::vector<std::uint8_t>>& user) {
  username_.reset();
  if (!user) return;
  if (!protocol::is_valid_utf8(*user)) {
    QLOG(error, kUnicastLog, "Error in extracting username {}", "invalid utf-8 sequence");
    return;
  }
  username_.emplace(user->begin(), user->end());
}

// ---------------------------------------------------------------------------------------------
// TransportUnicast

QError transport_unicast_closed() { return QError::of(TransportClosed{}, "Transport unicast closed"); }

QResult<std::shared_ptr<TransportUnicastTrait>> TransportUnicast::get_inner() const {
  if (auto inner = inner_.lock()) return inner;
  return std::unexpected(transport_unicast_closed());
}

#define QUREL_FORWARD(call)                     \
  do {                                          \
    auto inner = inner_.lock();                 \
    if (!inner) return std::unexpected(transport_unicast_closed()); \
    return inner->call;                         \
  } while (false)

QResult<protocol::QurelIdProto> TransportUnicast::get_qid() const { QUREL_FORWARD(get_qid()); }
QResult<protocol::WhatAmI> TransportUnicast::get_whatami() const { QUREL_FORWARD(get_whatami()); }
QResult<std::vector<links::Link>> TransportUnicast::get_links() const { QUREL_FORWARD(get_links()); }
QResult<std::shared_ptr<TransportPeerEventHandler>> TransportUnicast::get_callback() const {
  QUREL_FORWARD(get_callback());
}
QResult<bool> TransportUnicast::is_shm() const { QUREL_FORWARD(is_shm()); }
QResult<std::optional<protocol::RegionName>> TransportUnicast::region_name() const { QUREL_FORWARD(region_name()); }
QResult<std::optional<protocol::Bound>> TransportUnicast::get_bound() const { QUREL_FORWARD(get_bound()); }
QResult<bool> TransportUnicast::schedule(message::NetworkMessage& msg) const { QUREL_FORWARD(schedule(msg)); }
QResult<TransportAuthId> TransportUnicast::get_auth_ids() const { QUREL_FORWARD(get_auth_ids()); }

#undef QUREL_FORWARD

asio::awaitable<QResult<void>> TransportUnicast::close(std::uint8_t reason) const {
  auto inner = inner_.lock();
  if (!inner) co_return std::unexpected(transport_unicast_closed());
  // To its end once started: a close cut short would leave the transport out of service but in
  // the table, its links open and its handler never told.
  co_return co_await task::to_completion(inner->close(reason));
}

QResult<TransportPeer> TransportUnicast::get_peer() const {
  auto inner = inner_.lock();
  if (!inner) return std::unexpected(transport_unicast_closed());
  // In this order: get_qid, get_whatami, get_links, is_qos, is_shm, region_name.
  auto qid = inner->get_qid();
  auto whatami = inner->get_whatami();
  auto links = inner->get_links();
  const bool is_qos = inner->is_qos();
  const bool is_shm = inner->is_shm();
  return TransportPeer{qid, whatami, is_qos, std::move(links), is_shm, inner->region_name()};
}

std::string TransportUnicast::to_string() const {
  auto inner = inner_.lock();
  if (!inner) return transport_unicast_closed().message();
  std::string out = fmt::format("Transport Unicast {{ qid: {}, whatami: {}, is_qos: {}, is_shm: {}, links: {}",
                                inner->get_qid(), inner->get_whatami(), inner->is_qos(), inner->is_shm(),
                                links_debug(inner->get_links()));
  DebugFields fields;
  inner->add_debug_fields(fields);
  for (const auto& [name, value] : fields) out += fmt::format(", {}: {}", name, value);
  return out + " }";
}

}  // namespace qurel::transport
