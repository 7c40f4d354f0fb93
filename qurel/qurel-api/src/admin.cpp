#include "admin.hpp"

#include <qurel/api/queryable.hpp>
#include <qurel/crypto/siphash.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/log/log.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <memory>

#include "publication.hpp"
#include "queryable_state.hpp"
#include "session_inner.hpp"

namespace qurel {

namespace detail::admin {

constexpr std::string_view kAdminLog = "qurel::api::admin";

// Dumps `value` compactly; text that is not UTF-8 makes it fail instead of going out malformed.
QResult<std::string> dump_json(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(QERR("{}", e.what()));
  }
}

const Encoding& application_json() {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& encoding = *new Encoding([] {
    std::optional<Encoding> json = Encoding::predefined("application/json");
    QUREL_ASSERT(json.has_value(), "application/json is a predefined encoding");
    return *json;
  }());
  return encoding;
}

// The link id's input, field by field: lengths and presence as 8-byte little-endian numbers,
// texts closed by a byte FF (never part of UTF-8), so that no two records give the same bytes.
class LinkIdBytes {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0xFF);
  }
  void optional_text(const std::optional<std::string>& s) {
    u64(s ? 1 : 0);
    if (s) text(*s);
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Publishes one event of the space to the session's own subscribers.
void publish_event(const WeakSession& session, const std::string& key, SampleKind kind, QResult<std::string> record,
                   std::string_view what) {
  QResult<KeyExpr> key_expr = KeyExpr::try_from(key);
  QResult<void> sent;
  if (!key_expr) {
    sent = std::unexpected(std::move(key_expr.error()));
  } else {
    std::string payload;
    if (kind == SampleKind::Put && record) payload = std::move(*record);
    sent = resolve_put(session, *key_expr, QBytes(std::move(payload)), kind, application_json(),
                       CongestionControl::Drop, Priority::Data, false, Locality::SessionLocal, Reliability::Reliable,
                       std::nullopt, std::nullopt, std::nullopt);
  }
  if (!sent) QLOG(error, kAdminLog, "Unable to publish {} event: {}", what, sent.error());
}

// Sends one record of a query's answer; a record that does not serialise, or that the reply
// check refuses, is not sent.
void reply_record(const Query& query, std::string_view reply_prefix, std::string_view key,
                  QResult<std::string> record) {
  if (!record) {
    QLOG(debug, kAdminLog, "Admin query error: {}", record.error());
    return;
  }
  (void)query.reply(KeyExpr::try_from(fmt::format("{}/{}", reply_prefix, key)), QBytes(std::move(*record)))
      .encoding(application_json())
      .wait();
}

bool query_wants(const Query& query, std::string_view match_prefix, std::string_view key) {
  const std::string candidate = fmt::format("{}/{}", match_prefix, key);
  return query.key_expr().intersects(keyexpr::from_str_unchecked(candidate));
}

}  // namespace detail::admin

using namespace detail::admin;

// ---- Records.

TransportJson TransportJson::from(const info::Transport& transport) {
  return TransportJson{.qid = fmt::format("{}", transport.qid),
                       .whatami = protocol::whatami_to_str(transport.whatami),
                       .is_qos = transport.is_qos,
                       .is_shm = transport.is_shm};
}

QResult<std::string> TransportJson::dump() const {
  nlohmann::ordered_json j;
  j["qid"] = qid;
  j["whatami"] = whatami;
  j["is_qos"] = is_qos;
  j["is_shm"] = is_shm;
  return dump_json(j);
}

PrioritiesJson PrioritiesJson::from(std::pair<std::uint8_t, std::uint8_t> range) {
  const auto name = [](std::uint8_t n) {
    QResult<Priority> p = protocol::priority_try_from(n);
    return protocol::priority_name(p ? *p : Priority::Data);
  };
  return PrioritiesJson{name(range.first), name(range.second)};
}

LinkJson LinkJson::from(const info::Link& link) {
  LinkJson j{.src = std::string(link.src.as_str()),
             .dst = std::string(link.dst.as_str()),
             .group = std::nullopt,
             .mtu = link.mtu,
             .is_streamed = link.is_streamed,
             .interfaces = link.interfaces,
             .auth_identifier = link.auth_identifier,
             .priorities = std::nullopt,
             .reliability = std::nullopt};
  if (link.group) j.group = std::string(link.group->as_str());
  if (link.priorities) j.priorities = PrioritiesJson::from(*link.priorities);
  if (link.reliability) j.reliability = protocol::reliability_name(*link.reliability);
  return j;
}

QResult<std::string> LinkJson::dump() const {
  nlohmann::ordered_json j;
  j["src"] = src;
  j["dst"] = dst;
  j["group"] = group ? nlohmann::ordered_json(*group) : nlohmann::ordered_json(nullptr);
  j["mtu"] = mtu;
  j["is_streamed"] = is_streamed;
  j["interfaces"] = interfaces;
  j["auth_identifier"] = auth_identifier ? nlohmann::ordered_json(*auth_identifier) : nlohmann::ordered_json(nullptr);
  if (priorities) j["priorities"] = {{"start", priorities->start}, {"end", priorities->end}};
  if (reliability) j["reliability"] = *reliability;
  return dump_json(j);
}

namespace admin {

// ---- Keys.

std::string ke_transport(const info::Transport& transport) {
  return fmt::format("transport/{}/{}", transport.is_multicast ? "multicast" : "unicast", transport.qid);
}

std::uint64_t link_id(const info::Link& link) {
  LinkIdBytes in;
  const auto& qid = link.qid.to_le_bytes();
  in.u64(qid.size());
  for (std::uint8_t b : qid) in.u8(b);
  in.text(link.src.as_str());
  in.text(link.dst.as_str());
  in.optional_text(link.group ? std::optional<std::string>(link.group->as_str()) : std::nullopt);
  in.u16(link.mtu);
  in.u8(link.is_streamed ? 1 : 0);
  in.u64(link.interfaces.size());
  for (const std::string& name : link.interfaces) in.text(name);
  in.optional_text(link.auth_identifier);
  in.u64(link.priorities ? 1 : 0);
  if (link.priorities) {
    in.u8(link.priorities->first);
    in.u8(link.priorities->second);
  }
  in.u64(link.reliability ? 1 : 0);
  if (link.reliability) in.u8(*link.reliability == Reliability::Reliable ? 1 : 0);
  QResult<std::uint64_t> hash = crypto::siphash13(in.bytes());
  QUREL_ASSERT(hash.has_value(), "SipHash-1-3 is available to name session admin links");
  return *hash;
}

std::string ke_link(const info::Link& link) { return fmt::format("link/{}", link_id(link)); }

// ---- Queries.

void on_admin_query(const WeakSession& session, std::string_view match_prefix, std::string_view reply_prefix,
                    const Query& query) {
  const net::runtime::IRuntime& runtime = *SessionAccess::inner(session)->runtime;
  for (const info::Transport& transport : runtime.get_transports()) {
    const std::string key = ke_transport(transport);
    if (query_wants(query, match_prefix, key)) reply_record(query, reply_prefix, key, TransportJson::from(transport).dump());
    for (const info::Link& link : runtime.get_links(transport)) {
      const std::string link_key = fmt::format("{}/{}", key, ke_link(link));
      if (query_wants(query, match_prefix, link_key)) {
        reply_record(query, reply_prefix, link_key, LinkJson::from(link).dump());
      }
    }
  }
}

// ---- Set-up.

void init(const WeakSession& session) {
  const std::string qid = fmt::format("{}", session.qid());
  const std::string prefix = fmt::format("@/{}/session", qid);
  // The callbacks live in the session's own tables: a weak hold keeps them from keeping it.
  const std::weak_ptr<SessionInner> weak = SessionAccess::inner(session);

  const auto declare = [&](const std::string& key, std::string match_prefix) {
    QResult<KeyExpr> key_expr = KeyExpr::try_from(key);
    if (!key_expr) return;
    auto answer = [weak, match_prefix = std::move(match_prefix), prefix](Query query) {
      if (auto inner = weak.lock()) on_admin_query(WeakSession(std::move(inner)), match_prefix, prefix, query);
    };
    // A queryable that could not be declared leaves the space without it, silently.
    (void)declare_queryable_inner(session, *key_expr, true, Locality::SessionLocal,
                                  Callback<Query>::from(std::move(answer)), std::nullopt);
  };
  declare(prefix + "/**", prefix);
  // Gets on the session's advertisement key: answered on the session's own keys, which only a get
  // accepting replies on any key (its "_anyke") lets through.
  const std::string advertised = fmt::format("@adv/pub/{}/_/_/@/@/{}/session", qid, qid);
  declare(advertised + "/**", advertised);

  SessionInner& inner = *SessionAccess::inner(session);
  auto on_transport = [weak, prefix](TransportEvent event) {
    auto locked = weak.lock();
    if (!locked) return;
    const std::string key = fmt::format("{}/{}", prefix, ke_transport(event.transport));
    QLOG(trace, kAdminLog, "Publishing transport event: {} : {} on {}", event.kind, event.transport, key);
    QResult<std::string> record = std::string();
    if (event.kind == SampleKind::Put) record = TransportJson::from(event.transport).dump();
    publish_event(WeakSession(std::move(locked)), key, event.kind, std::move(record), "transport");
  };
  auto listened = inner.declare_transport_events_listener_inner(Callback<TransportEvent>::from(std::move(on_transport)),
                                                               false, std::nullopt);
  if (!listened) QLOG(error, kAdminLog, "Unable to subscribe to transport events: {}", listened.error());

  auto on_link = [weak, prefix](LinkEvent event) {
    auto locked = weak.lock();
    if (!locked) return;
    // Only the peer's id is compared: its unicast transport, listed first, wins over a group.
    std::optional<info::Transport> owner;
    for (info::Transport& t : locked->runtime->get_transports_blocking()) {
      if (t.qid == event.link.qid) {
        owner = std::move(t);
        break;
      }
    }
    if (!owner) {
      QLOG(warn, kAdminLog, "Unable to find transport for link event: {}", event.link.qid);
      return;
    }
    const std::string key = fmt::format("{}/{}/{}", prefix, ke_transport(*owner), ke_link(event.link));
    QLOG(trace, kAdminLog, "Publishing link event: {} : {} on {}", event.kind, event.link, key);
    QResult<std::string> record = std::string();
    if (event.kind == SampleKind::Put) record = LinkJson::from(event.link).dump();
    publish_event(WeakSession(std::move(locked)), key, event.kind, std::move(record), "link");
  };
  auto linked = inner.declare_transport_links_listener_inner(Callback<LinkEvent>::from(std::move(on_link)), false,
                                                            std::nullopt, std::nullopt);
  if (!linked) QLOG(error, kAdminLog, "Unable to subscribe to link events: {}", linked.error());
}

}  // namespace admin
}  // namespace qurel
