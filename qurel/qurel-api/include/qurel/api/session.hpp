// Session and WeakSession: the application's handles on one node of the stack.
//  - Session: a counted handle. Opening (open() from synchronous code, Session::new_ from a
//    coroutine) builds a node runtime from a configuration, attaches the session to its
//    routing as a local face, then starts the runtime. A copy counts one more handle, a move
//    transfers its own; dropping the last handle closes the session (at most 10 s, also while
//    the process exits; a timeout is logged at error level, the drop never fails).
//  - WeakSession: a handle that keeps the session's memory but never keeps it open; what
//    must reach a session without holding it open (entity handles, wire declarations,
//    builders, a close) holds one.
// Every operation that needs the routing face of a closed session fails with
// SessionClosedError ("session closed"). The handles carry the application's operations only:
// the library reaches a session's shared core through SessionAccess
// (qurel/api/internal/session_access.hpp), and routing reaches the session through its private
// face.
// Thread safety: handles are values; every operation may be called from any thread.
#pragma once

#include <qurel/api/api_errors.hpp>
#include <qurel/api/close.hpp>
#include <qurel/api/config.hpp>
#include <qurel/asio/fwd.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace qurel::net::runtime {
class IRuntime;
class Runtime;
}  // namespace qurel::net::runtime

namespace qurel::shm {
class ShmClientStorage;
}  // namespace qurel::shm

namespace qurel {

class KeyExpr;
class SessionInner;
class WeakSession;
class RoutersQurelIdBuilder;
class SubscriberBuilder;
struct PublisherBuilder;
struct PublicationBuilderPut;
struct PublicationBuilderDelete;
template <class P, class K>
class PublicationBuilder;
class QBytes;
struct FifoChannel;
struct QueryArgs;
class QueryableBuilder;
class Liveliness;
template <class Handler>
class SessionGetBuilder;

// The start of a built runtime, the last step of opening. Errors are returned by the opening.
using RuntimeStarter = std::function<asio::awaitable<QResult<void>>(const net::runtime::Runtime&)>;

class Session {
 public:
  // Opens a session: logs "Config: " and the configuration's debug form (secrets redacted),
  // builds the runtime (with `shm_clients` when given), attaches the session to it, then
  // starts the runtime by its role (Runtime::start), or runs `start` on it instead when one is
  // given. Errors: the build's, leaving nothing behind; the start's (Runtime::start's, among
  // them transport::OpenTimedOut and transport::TransportClosed), after closing the session and
  // releasing its runtime.
  // Cancellation: while the runtime is built, at its settings' file reads only, leaving
  // nothing; while it starts, at the start's current wait (Runtime::start): the session is then
  // closed as a dropped last handle closes it, with its runtime (listeners, transports and every
  // task the start began), before the cancellation reaches the caller, so nothing of it is left
  // running.
  static asio::awaitable<QResult<Session>> new_(api::config::Config config,
                                                std::shared_ptr<shm::ShmClientStorage> shm_clients = nullptr,
                                                RuntimeStarter start = {});

  // A session over a runtime it does not own: closing it closes only its face.
  static Session init(std::shared_ptr<net::runtime::IRuntime> runtime,
                      std::vector<OwnedKeyExpr> aggregated_subscribers = {},
                      std::vector<OwnedKeyExpr> aggregated_publishers = {});

  Session(const Session& other);
  Session(Session&& other) noexcept;
  Session& operator=(const Session& other);
  Session& operator=(Session&& other) noexcept;
  ~Session();

  // The node id of the session's runtime.
  protocol::QurelIdProto qid() const;
  // The close of this session (10 s), run when awaited or waited on.
  CloseBuilder close() const;
  WeakSession downgrade() const;
  // `key_expr` with a declaration of its wildcard-free prefix on this session (unchanged when
  // it has one; without one when it has no such prefix, or when the prefix's first declaration
  // is still being sent). Errors: SessionClosedError.
  QResult<KeyExpr> declare_nonwild_prefix(const KeyExpr& key_expr) const;
  // The node ids of the routers the node has unicast transports to (qurel/api/info.hpp).
  RoutersQurelIdBuilder routers_qid() const;
  // A subscriber on `key_expr` (qurel/api/subscriber.hpp); a conversion error is returned when
  // the builder is resolved.
  SubscriberBuilder declare_subscriber(QResult<KeyExpr> key_expr) const;
  // A put of `payload` on `key_expr`, and a delete (qurel/api/publication.hpp); a conversion
  // error is returned when the builder is resolved.
  PublicationBuilder<PublisherBuilder, PublicationBuilderPut> put(QResult<KeyExpr> key_expr, QBytes payload) const;
  PublicationBuilder<PublisherBuilder, PublicationBuilderDelete> delete_(QResult<KeyExpr> key_expr) const;
  // A publisher on `key_expr` (qurel/api/publisher.hpp), with the default QoS until set.
  PublisherBuilder declare_publisher(QResult<KeyExpr> key_expr) const;
  // A queryable on `key_expr` (qurel/api/queryable.hpp); a conversion error is returned when
  // the builder is resolved.
  QueryableBuilder declare_queryable(QResult<KeyExpr> key_expr) const;
  // The liveliness tokens, subscribers and gets of this session (qurel/api/liveliness.hpp).
  Liveliness liveliness() const;
  // A get on `selector` (qurel/api/query.hpp) with the default target, consolidation, QoS,
  // destination and timeout; a selector that does not convert fails when it is resolved.
  SessionGetBuilder<FifoChannel> get(std::string_view selector) const;
  // The live configuration's queries_default_timeout (10 s when unset).
  std::chrono::milliseconds queries_default_timeout() const;

 private:
  friend class SessionInner;
  friend struct SessionAccess;
  // Issues its get through query().
  template <class Handler>
  friend class SessionGetBuilder;

  // Registers the get, sends its request (unless the destination is SessionLocal) and hands it
  // to the session's own queryables (unless it is Remote). Errors: SessionClosedError;
  // QueryCancelled ("Query was cancelled"); nothing is registered or sent then.
  QResult<void> query(QueryArgs args) const;
  // Ends the pending get `id` without its held replies nor an error reply. Errors:
  // EntityNotFound ("Unable to find query {id}"): it ended already.
  QResult<void> cancel_query(std::uint32_t id) const;
  // Takes a core whose handle count already counts this handle.
  explicit Session(std::shared_ptr<SessionInner> inner) : inner_(std::move(inner)) {}
  void release() noexcept;

  std::shared_ptr<SessionInner> inner_;
};

// The blocking open: Session::new_ run to completion on the "app" pool from synchronous code.
// It stops the process on a thread that drives a current-thread runtime and after the pools
// were shut down at exit. Errors: as Session::new_.
// Cancellation: none; it returns once the open has succeeded or failed, leaving nothing behind
// on failure.
QResult<Session> open(api::config::Config config, RuntimeStarter start = {});

// WeakSession is also the closable side of a session (close_inner is the close body).
class WeakSession final : public Closee {
 public:
  explicit WeakSession(std::shared_ptr<SessionInner> inner) : inner_(std::move(inner)) {}

  protocol::QurelIdProto qid() const;

  asio::awaitable<void> close_inner() const override;
  void close_at_exit() const override;

  friend bool operator==(const WeakSession& a, const WeakSession& b) { return a.inner_ == b.inner_; }

 private:
  friend struct SessionAccess;

  std::shared_ptr<SessionInner> inner_;
};

}  // namespace qurel
