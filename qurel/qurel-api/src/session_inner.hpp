// SessionInner and SessionState: the shared core of a session and its tables, private to the
// library (the entity code of the session API and its tests reach them; applications hold
// Session and WeakSession only).
// Lock rule: the state lock is a non-recursive reader-writer lock, and routing may call back
// into the session on the same thread from inside a face call (an interest answered at once
// with the current declarations). So the lock is never held across a face call: take what is
// needed (the face from primitives()) under it, release it, then call the face. Tables taken
// out under the lock are moved into locals declared before the guard, so that destructors
// doing work (callbacks' droppers, pending queries) run after it is released.
// Thread safety: the state under its lock; the counters are atomics advanced without it.
#pragma once

#include <qurel/api/handlers/callback.hpp>
#include <qurel/api/info.hpp>
#include <qurel/api/internal/session_access.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/sync_group.hpp>
#include <qurel/config/qos/publication.hpp>
#include <qurel/keyexpr/ke_box_tree.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/log/span.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/net/runtime/iruntime.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/rw_lock.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/transport/transport_peer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "resource.hpp"

namespace qurel {

// The entity records of the session's tables, completed where each entity is defined.
struct PublisherState;
struct QueryableState;
struct MatchingListenerState;
struct TransportEventsListenerState;
struct LinkEventsListenerState;
struct QueryState;
struct LivelinessQueryState;
class SessionDeadlines;

inline constexpr std::string_view kSessionLog = "qurel::api::session";

// A hash of u32 keys mixed with a seed drawn once per process: the ids of the remote tables are
// chosen by peers, so their placement must not be predictable.
struct SeededU32Hash {
  std::size_t operator()(std::uint32_t key) const noexcept;
};

template <class V>
using U32Map = std::unordered_map<std::uint32_t, V, SeededU32Hash>;

// The routing face taken for one call, with the session's "sess" span entered on this thread
// until the guard goes: routing's log lines during the call carry the session's node id. Drop
// it on the thread that took it, and never hold it across a co_await. Taken from the state
// (SessionState::primitives) it enters the session's prebuilt span and allocates nothing.
class FaceGuard {
 public:
  FaceGuard(std::shared_ptr<net::primitives::Primitives> face, const std::string& qid)
      : face_(std::move(face)), span_("sess", {{"qid", qid}}) {}
  FaceGuard(std::shared_ptr<net::primitives::Primitives> face, log::Span::Frame span)
      : face_(std::move(face)), span_(std::move(span)) {}

  net::primitives::Primitives* operator->() const { return face_.get(); }
  net::primitives::Primitives& operator*() const { return *face_; }
  const std::shared_ptr<net::primitives::Primitives>& face() const { return face_; }

 private:
  std::shared_ptr<net::primitives::Primitives> face_;
  log::Span span_;
};

// A declaration of the session's own: no interest id, QoS byte 0x08, no timestamp, node id 0.
inline message::Declare declare_message(message::DeclareBody body) {
  return message::Declare{.interest_id = std::nullopt,
                          .ext_qos = message::QoSType::declare(),
                          .ext_tstamp = std::nullopt,
                          .ext_nodeid = message::NodeIdType{0},
                          .body = std::move(body)};
}

class SessionState {
 public:
  SessionState(std::vector<OwnedKeyExpr> aggregated_subscribers, std::vector<OwnedKeyExpr> aggregated_publishers,
               KeBoxTree<config::PublisherQoSConfig> publisher_qos_tree, const net::runtime::IRuntime& runtime);

  // The face with the entered span. Errors: SessionClosedError once the face was taken out.
  QResult<FaceGuard> primitives() const;

  // Absent once the session is closed.
  std::shared_ptr<net::primitives::Primitives> primitives_;
  LocalResources local_resources;
  RemoteResources remote_resources;
  U32Map<KeyExpr> remote_subscribers;
  U32Map<std::shared_ptr<PublisherState>> publishers;
  U32Map<KeyExpr> remote_tokens;
  U32Map<std::shared_ptr<SubscriberState>> subscribers;
  U32Map<std::shared_ptr<SubscriberState>> liveliness_subscribers;
  U32Map<std::shared_ptr<QueryableState>> queryables;
  U32Map<std::pair<KeyExpr, bool>> remote_queryables;
  U32Map<std::shared_ptr<MatchingListenerState>> matching_listeners;
  U32Map<std::shared_ptr<TransportEventsListenerState>> transport_events_listeners;
  U32Map<std::shared_ptr<LinkEventsListenerState>> link_events_listeners;
  U32Map<std::shared_ptr<QueryState>> queries;
  U32Map<std::shared_ptr<LivelinessQueryState>> liveliness_queries;
  std::vector<OwnedKeyExpr> aggregated_subscribers;
  std::vector<OwnedKeyExpr> aggregated_publishers;
  KeBoxTree<config::PublisherQoSConfig> publisher_qos_tree;
  // The field of the "sess" span: the runtime's node id; and the span's text.
  std::string session_span_qid;
  log::Span::Frame session_span;
};

inline constexpr std::string_view kStatePoisoned = "the session's state lock is never poisoned";

class SessionInner {
 public:
  SessionInner(std::shared_ptr<net::runtime::IRuntime> runtime, std::optional<net::runtime::Runtime> owned_runtime,
               SessionState state, std::uint32_t id);
  ~SessionInner();
  SessionInner(const SessionInner&) = delete;
  SessionInner& operator=(const SessionInner&) = delete;

  // Builds the core over `runtime` and attaches it to routing; the returned handle is the
  // session's first. A read of the live configuration that fails is a broken invariant (the
  // configuration was checked when it was read).
  static Session init(std::shared_ptr<net::runtime::IRuntime> runtime,
                      std::optional<net::runtime::Runtime> owned_runtime,
                      std::vector<OwnedKeyExpr> aggregated_subscribers, std::vector<OwnedKeyExpr> aggregated_publishers);

  sync::RwLock<SessionState>::ReadGuard read() { return state.read(kStatePoisoned); }
  sync::RwLock<SessionState>::WriteGuard write() { return state.write(kStatePoisoned); }

  // The close body: takes the face out, empties the entity tables (dropping them with the lock
  // released), then, when it found a face, terminates the session's tasks and closes the
  // runtime it owns, or, over a runtime it does not own, sends close on the face.
  static asio::awaitable<void> close_inner(std::shared_ptr<SessionInner> self);
  // The synchronous part of the close, for a close at process exit (no pool is left to run
  // the rest; the process is ending and peers see the transports end).
  void close_at_exit();

  // ---- Transport and link events (connectivity.cpp).
  // Calls every transport events listener (a snapshot of the table, taken under the read lock
  // and called with it released) with the event of `peer`.
  void broadcast_transport_event(SampleKind kind, const transport::TransportPeer& peer, bool is_multicast);
  // The same for the link events listeners whose filter (qid and is_multicast only) lets the
  // link of the peer `qid` through; `details` (the peer's is_qos) gives priorities and
  // reliability.
  void broadcast_link_event(SampleKind kind, const protocol::QurelIdProto& qid, const links::Link& link,
                            bool is_multicast, bool details);
  // Registers a listener until the session closes; with `history`, first gives it the present
  // transports (links) on this thread, no lock held. Errors: SessionClosedError, the callback
  // and the notifier then released at once.
  QResult<std::shared_ptr<TransportEventsListenerState>> declare_transport_events_listener_inner(
      Callback<TransportEvent> callback, bool history, std::optional<SyncGroupNotifier> notifier);
  QResult<std::shared_ptr<LinkEventsListenerState>> declare_transport_links_listener_inner(
      Callback<LinkEvent> callback, bool history, std::optional<info::Transport> transport,
      std::optional<SyncGroupNotifier> notifier);

  // Face id, once set (SIZE_MAX before).
  std::size_t face_id() const { return face_id_.load(std::memory_order_acquire); }

  // The number of live Session handles.
  std::atomic<std::size_t> handle_count{1};
  const std::shared_ptr<net::runtime::IRuntime> runtime;
  const std::optional<net::runtime::Runtime> owned_runtime;
  sync::RwLock<SessionState> state;
  task::TaskController task_controller;
  SyncGroup callback_sync_group;
  // The timeouts of pending gets (deadlines.hpp).
  const std::shared_ptr<SessionDeadlines> deadlines;
  // The id the session drew from the runtime's counter.
  const std::uint32_t id;
  // Query ids from 0; expression ids from 1 (wider than the wire's 16 bits, so exhaustion is
  // seen instead of wrapping).
  std::atomic<std::uint32_t> query_id_counter{0};
  std::atomic<std::uint32_t> expr_id_counter{1};

 private:
  // Takes out the face (first) and the entity tables, dropping the tables with the lock
  // released; returns the face it found.
  std::shared_ptr<net::primitives::Primitives> take_face_and_tables();

  std::atomic<std::size_t> face_id_{SIZE_MAX};
};

// The face's way back into the session: what routing sends toward the session. It holds the
// core weakly (the runtime keeps the face beyond the session's life, and a strong pointer there
// would make a cycle through the owned runtime); each call locks it once, and a session that
// is gone takes nothing. Each call announces its message with a trace line "recv <Kind> ..."
// and dispatches it to the session's entities, on the calling thread (routing's delivering
// thread); all answer false to routing. The session's own gets take their local replies the
// same way.
class SessionFace final : public net::primitives::EPrimitives {
 public:
  explicit SessionFace(std::weak_ptr<SessionInner> session) : session_(std::move(session)) {}

  // Interests: declarations.cpp.
  bool send_interest(net::routing::RoutingContext<message::Interest>& ctx) override;
  // Declarations: declarations.cpp.
  bool send_declare(net::routing::RoutingContext<message::Declare>& ctx) override;
  // Data: subscriber.cpp.
  bool send_push(message::Push& msg, protocol::Reliability reliability) override;
  // Gets toward the session's queryables: queryable.cpp.
  bool send_request(message::Request& msg) override;
  // Replies and finals of the session's gets: query.cpp.
  bool send_response(message::Response& msg) override;
  bool send_response_final(message::ResponseFinal& msg) override;

 private:
  std::weak_ptr<SessionInner> session_;
};

}  // namespace qurel
