// The session admin space: every session's own view of its node's transports and links, under
// "@/<node id>/session". A get of the session on that prefix is answered with one JSON record
// per matching transport ("transport/unicast/<peer>" or "transport/multicast/<peer>") and link
// (the transport's key, "link", then the link id); each transport that opens or closes and
// each link added or removed is published as a put (the record) or a delete (empty) of its key.
// Nothing of it reaches the network: the queryables accept only the session's own gets and the
// publications go only to the session's own subscribers. No record is kept: every answer and
// publication is made from the runtime's lists or from the event at hand.
// Private to the library; its JSON stays in admin.cpp.
// Thread safety: free functions and values; the callbacks run on the delivering and transport
// threads and take no lock across a call.
#pragma once

#include <qurel/api/info.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qurel {

class KeyExpr;
class Query;
class WeakSession;

// The record of a transport: {"qid":…,"whatami":…,"is_qos":…,"is_shm":…}.
struct TransportJson {
  std::string qid;
  std::string_view whatami;
  bool is_qos = false;
  bool is_shm = false;

  static TransportJson from(const info::Transport& transport);
  // Compact JSON text. Never fails (the texts are hexadecimal and role names).
  QResult<std::string> dump() const;
};

// A priority range by names ("Control" … "Background"); a number outside 0..7 reads "Data".
struct PrioritiesJson {
  std::string_view start;
  std::string_view end;

  static PrioritiesJson from(std::pair<std::uint8_t, std::uint8_t> range);
};

// The record of a link, without its peer's id: "group" and "auth_identifier" are null when
// absent, "priorities" and "reliability" left out when absent.
struct LinkJson {
  std::string src;
  std::string dst;
  std::optional<std::string> group;
  std::uint16_t mtu = 0;
  bool is_streamed = false;
  std::vector<std::string> interfaces;
  std::optional<std::string> auth_identifier;
  std::optional<PrioritiesJson> priorities;
  std::optional<std::string_view> reliability;

  static LinkJson from(const info::Link& link);
  // Compact JSON text. Errors: a text that is not UTF-8 (an interface name, or the identity a
  // peer's certificate gave); the caller sends no record then.
  QResult<std::string> dump() const;
};

namespace admin {

// Declares the two queryables (on "@/<id>/session/**" and on its advertisement key) and the two
// connectivity listeners. Failures are logged (the listeners) or silent (the queryables).
void init(const WeakSession& session);

// Answers `query` with the records whose key (`match_prefix` followed by the record's own key)
// intersects the query's, each sent on `reply_prefix` followed by the record's own key.
void on_admin_query(const WeakSession& session, std::string_view match_prefix, std::string_view reply_prefix,
                    const Query& query);

// "transport/unicast/<peer>" or "transport/multicast/<peer>".
std::string ke_transport(const info::Transport& transport);
// "link/<link id>".
std::string ke_link(const info::Link& link);
// The link id: SipHash-1-3 (zero keys) over the link's fields, its peer's id included, so a link
// keeps its id as long as its record is the same. A hasher that cannot run is a broken
// invariant, as for the link-state weights.
std::uint64_t link_id(const info::Link& link);

}  // namespace admin
}  // namespace qurel
