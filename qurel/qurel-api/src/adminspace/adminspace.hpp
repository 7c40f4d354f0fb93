// The node admin space: a node's own state readable as keys under its root key "@/<id>/<role>",
// and its plug-in settings writable under the root key followed by "/config/".
//  - AdminSpace: one per node runtime. It is a local face of routing of its own: AdminFace (the
//    face's outgoing side, which routing calls) hands every message to the AdminSpace's handling
//    of its kind (the Primitives operations here). Start declares one queryable over the whole
//    tree and one subscriber over the configuration subtree; each query is answered by the
//    handlers whose keys intersect it, each configuration put or delete changes a plug-in
//    setting (when writing is permitted). It is also the validator of the plug-in section of
//    the live configuration: a running plug-in approves, replaces or refuses changes of its own
//    section.
//  - AdminContext: what every handler is given: the node's Runtime handle.
//  - AdminHandler: a plain function over (base key, context, query). A handler replies through
//    the query, logs its own failures and returns after its last reply; the final response goes
//    when the query's last copy does.
//  - HandlerEntry / the handler table: (handler key, base key, handler). A handler runs for a
//    query when the query's key intersects its handler key; it builds its reply keys from the
//    base key (the handler key without its trailing wildcard chunk). Fixed after start.
// Private to the library: the session opening reaches it through qurel/api/admin_space.hpp.
// Thread safety: routing calls the face's operations from its delivering threads, also several
// at once; the table, the context and the queryable id never change after construction; the
// face and the expression-id mappings each have their own lock, taken briefly.
// Lock order: the live configuration's lock, then the routing tables' (start declares with the
// configuration locked), then the plug-in manager's (the configuration check).
#pragma once

#include <qurel/api/query.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/config/config_validator.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/log/span.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/message/wire_expr.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/mutex.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::adminspace {

inline constexpr std::string_view kAdminSpaceLog = "qurel::net::runtime::adminspace";

struct AdminContext {
  net::runtime::Runtime runtime;
};

// `base_key`: the entry's base key; `query`: the handler's own copy.
using AdminHandler = void (*)(keyexpr base_key, const AdminContext& context, Query query);

struct HandlerEntry {
  OwnedKeyExpr key;
  OwnedKeyExpr base;
  AdminHandler handler = nullptr;
};

// The handlers of a node's admin space, in the table's order.
enum class HandlerSlot : std::size_t {
  LocalData,       // the root key itself
  Metrics,         // "metrics"
  Linkstate,       // "linkstate/*"
  Subscribers,     // "subscriber/**"
  Publishers,      // "publisher/**"
  Queryables,      // "queryable/**"
  Queriers,        // "querier/**"
  Tokens,          // "token/**"
  RouteSuccessor,  // "route/successor/**"
  Plugins,         // "plugins/**"
  PluginsStatus,   // "status/plugins/**"
};
inline constexpr std::size_t kHandlerSlots = 11;
// One handler per slot; a null one is left out of the table.
using HandlerSet = std::array<AdminHandler, kHandlerSlots>;

// The table under `root`: one entry per non-null handler of `handlers`, in slot order.
std::vector<HandlerEntry> handler_table(const OwnedKeyExpr& root, const HandlerSet& handlers);

// The handlers a node runs (those of handlers.hpp that exist).
const HandlerSet& node_handlers();

// The debug form of a message, as the admin space traces it.
template <class Message>
std::string debug_text(const Message& msg) {
  return message::to_string(message::NetworkMessageRef(msg, protocol::Reliability::Reliable));
}

// The root key "@/<id>/<role>" of the node `qid` of role `whatami`.
OwnedKeyExpr root_key(const protocol::QurelIdProto& qid, protocol::WhatAmI whatami);

class AdminSpace final : public net::primitives::Primitives,
                         public config::ConfigValidator,
                         public std::enable_shared_from_this<AdminSpace> {
 public:
  // Builds and starts the node's admin space on `runtime`: the table, the validator of the
  // plug-in section, the admin face and its two declarations. Called once by the runtime build,
  // only when the adminspace section is enabled. Logs a warning when writing is permitted
  // while access control is off.
  static void start(const net::runtime::Runtime& runtime);
  // The same with `handlers` in place of the node's own (tests give recording ones).
  static void start_with(const net::runtime::Runtime& runtime, const HandlerSet& handlers);

  // For tests: an admin space over `runtime` with `handlers`, whose replies and finals go to
  // `face`. Nothing is declared and the validator is not installed.
  static std::shared_ptr<AdminSpace> for_test(const net::runtime::Runtime& runtime,
                                              std::vector<HandlerEntry> handlers,
                                              std::shared_ptr<net::primitives::Primitives> face);

  AdminSpace(const net::runtime::Runtime& runtime, OwnedKeyExpr root, std::vector<HandlerEntry> handlers,
             std::uint32_t queryable_id);
  ~AdminSpace() override;
  AdminSpace(const AdminSpace&) = delete;
  AdminSpace& operator=(const AdminSpace&) = delete;

  protocol::QurelIdProto qid() const { return qid_; }
  const OwnedKeyExpr& root() const { return root_; }
  const AdminContext& context() const { return *context_; }
  const std::vector<HandlerEntry>& handlers() const { return handlers_; }
  std::uint32_t queryable_id() const { return queryable_id_; }

  // The key a wire expression names: scope 0 gives its suffix; another scope the text routing
  // declared for it, followed by the suffix. Errors: "Failed to resolve ExprId {}"; the key
  // expression's validation error.
  QResult<OwnedKeyExpr> key_expr_to_string(const message::WireExpr& wire) const;

  // Drops the admin face (the runtime is closing): queries still in flight keep their own.
  void release_face();

  // ---- The admin face's handling of what routing sends it.
  // Traced and dropped.
  void send_interest(message::Interest& msg) override;
  // A DeclareKeyExpr is recorded in the mappings; every other body is dropped.
  void send_declare(message::Declare& msg) override;
  // Configuration writes under the root key followed by "/config/".
  void send_push_consume(message::Push& msg, protocol::Reliability reliability, bool consume) override;
  // Query dispatch to the handlers.
  void send_request(message::Request& msg) override;
  // Traced and dropped.
  void send_response(message::Response& msg) override;
  void send_response_final(message::ResponseFinal& msg) override;
  // Nothing: the admin face is never closed.
  void send_close() override {}

  // ---- The plug-in section's validator: the running plug-in `name` checks the change.
  // A plug-in that is not started cannot refuse ("Plugin `{}` is not started" is logged).
  // Runs with the configuration locked; takes the plug-in manager's lock.
  QResult<std::optional<nlohmann::json>> check_config(std::string_view name, std::string_view path,
                                                      const nlohmann::json& current,
                                                      const nlohmann::json& proposed) override;

 private:
  // The face replies go through, if opened.
  std::shared_ptr<net::primitives::Primitives> face() const;
  void set_face(std::shared_ptr<net::primitives::Primitives> face);

  const protocol::QurelIdProto qid_;
  const protocol::WhatAmI whatami_;
  // The "adminspace" span with the node's id.
  const log::Span::Frame span_;
  const OwnedKeyExpr root_;
  const std::vector<HandlerEntry> handlers_;
  const std::shared_ptr<const AdminContext> context_;
  const std::uint32_t queryable_id_;
  mutable sync::Mutex<std::shared_ptr<net::primitives::Primitives>> primitives_;
  mutable sync::Mutex<std::map<message::ExprId, std::string>> mappings_;
};

// The admin face's outgoing side: routing calls it, and it hands each message to the admin
// space's handling of its kind (a push with consume set).
class AdminFace final : public net::primitives::EPrimitives {
 public:
  explicit AdminFace(std::shared_ptr<AdminSpace> space) : space_(std::move(space)) {}

  AdminSpace& admin_space() const { return *space_; }

  bool send_interest(net::routing::RoutingContext<message::Interest>& ctx) override;
  bool send_declare(net::routing::RoutingContext<message::Declare>& ctx) override;
  bool send_push(message::Push& msg, protocol::Reliability reliability) override;
  bool send_request(message::Request& msg) override;
  bool send_response(message::Response& msg) override;
  bool send_response_final(message::ResponseFinal& msg) override;

 private:
  const std::shared_ptr<AdminSpace> space_;
};

}  // namespace qurel::adminspace
