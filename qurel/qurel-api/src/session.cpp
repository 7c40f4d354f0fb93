#include <qurel/api/session.hpp>

#include <qurel/api/admin_space.hpp>
#include <qurel/api/internal/session_access.hpp>
#include <qurel/config/config.hpp>
#include <qurel/config/generic_config.hpp>
#include <qurel/config/record.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/runtime/close.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>

#include <fmt/format.h>

#include <random>

#include "admin.hpp"
#include "connectivity.hpp"
#include "deadlines.hpp"
#include "session_inner.hpp"

namespace qurel {

std::size_t SeededU32Hash::operator()(std::uint32_t key) const noexcept {
  static const std::uint64_t seed = [] {
    std::random_device source;
    return (static_cast<std::uint64_t>(source()) << 32) ^ source();
  }();
  // splitmix64's finaliser over the seeded key.
  std::uint64_t z = key + seed + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

SessionState::SessionState(std::vector<OwnedKeyExpr> aggregated_subscribers,
                           std::vector<OwnedKeyExpr> aggregated_publishers,
                           KeBoxTree<config::PublisherQoSConfig> publisher_qos_tree,
                           const net::runtime::IRuntime& runtime)
    : aggregated_subscribers(std::move(aggregated_subscribers)),
      aggregated_publishers(std::move(aggregated_publishers)),
      publisher_qos_tree(std::move(publisher_qos_tree)),
      session_span_qid(fmt::format("{}", runtime.qid())),
      session_span(log::Span::frame("sess", {{"qid", session_span_qid}})) {}

QResult<FaceGuard> SessionState::primitives() const {
  if (!primitives_) return std::unexpected(QError::of(SessionClosedError{}));
  return FaceGuard(primitives_, session_span);
}

SessionInner::SessionInner(std::shared_ptr<net::runtime::IRuntime> runtime,
                           std::optional<net::runtime::Runtime> owned_runtime, SessionState state, std::uint32_t id)
    : runtime(std::move(runtime)),
      owned_runtime(std::move(owned_runtime)),
      state(std::move(state)),
      deadlines(std::make_shared<SessionDeadlines>()),
      id(id) {}

SessionInner::~SessionInner() = default;

Session SessionInner::init(std::shared_ptr<net::runtime::IRuntime> runtime,
                           std::optional<net::runtime::Runtime> owned_runtime,
                           std::vector<OwnedKeyExpr> aggregated_subscribers,
                           std::vector<OwnedKeyExpr> aggregated_publishers) {
  auto qos = config::get_typed<config::PublisherQoSConfList>(runtime->get_config(), "qos/publication");
  QUREL_ASSERT(qos.has_value(), "the publication QoS list of a checked configuration reads back");
  SessionState state(std::move(aggregated_subscribers), std::move(aggregated_publishers),
                     config::publisher_qos_tree(*qos), *runtime);
  const std::uint32_t id = runtime->next_id();
  auto inner = std::make_shared<SessionInner>(runtime, std::move(owned_runtime), std::move(state), id);
  runtime->new_handler(std::make_shared<ConnectivityHandler>(inner));
  auto [face_id, face] = runtime->new_primitives(std::make_shared<SessionFace>(inner));
  inner->write()->primitives_ = std::move(face);
  inner->face_id_.store(face_id, std::memory_order_release);
  Session session(inner);
  admin::init(WeakSession(inner));
  return session;
}

// ---- Session

asio::awaitable<QResult<Session>> Session::new_(api::config::Config config,
                                                std::shared_ptr<shm::ShmClientStorage> shm_clients,
                                                RuntimeStarter start) {
  // The record's debug form redacts secrets and leaves plug-ins' private members out.
  QLOG(debug, kSessionLog, "Config: {}", config::debug_string(config));
  std::vector<OwnedKeyExpr> subscribers = config.aggregation.subscribers;
  std::vector<OwnedKeyExpr> publishers = config.aggregation.publishers;
  QResult<net::runtime::Runtime> built =
      co_await net::runtime::RuntimeBuilder(std::move(config))
                         .shm_clients(std::move(shm_clients))
                         .admin_space_starter(adminspace::start)
                         .build();
  if (!built) co_return std::unexpected(std::move(built.error()));
  Session session =
      SessionInner::init(built->iruntime(), *built, std::move(subscribers), std::move(publishers));
  // Two statements: g++ 12 mishandles co_await inside a conditional expression.
  QResult<void> started;
  if (start) {
    started = co_await start(*built);
  } else {
    started = co_await built->start();
  }
  if (!started) {
    // The only handle: dropping it closes the session and its runtime.
    { Session doomed = std::move(session); }
    co_return std::unexpected(std::move(started.error()));
  }
  co_return session;
}

Session Session::init(std::shared_ptr<net::runtime::IRuntime> runtime, std::vector<OwnedKeyExpr> aggregated_subscribers,
                      std::vector<OwnedKeyExpr> aggregated_publishers) {
  return SessionInner::init(std::move(runtime), std::nullopt, std::move(aggregated_subscribers),
                            std::move(aggregated_publishers));
}

Session::Session(const Session& other) : inner_(other.inner_) {
  if (inner_) inner_->handle_count.fetch_add(1, std::memory_order_relaxed);
}

Session::Session(Session&& other) noexcept : inner_(std::move(other.inner_)) {}

Session& Session::operator=(const Session& other) {
  if (this != &other) *this = Session(other);
  return *this;
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    release();
    inner_ = std::move(other.inner_);
  }
  return *this;
}

Session::~Session() { release(); }

void Session::release() noexcept {
  std::shared_ptr<SessionInner> inner = std::move(inner_);
  if (!inner || inner->handle_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  QResult<void> closed = CloseBuilder(std::make_shared<WeakSession>(std::move(inner))).wait();
  if (!closed) QLOG(error, kSessionLog, "error={}", closed.error());
}

protocol::QurelIdProto Session::qid() const { return inner_->runtime->qid(); }

CloseBuilder Session::close() const { return CloseBuilder(std::make_shared<WeakSession>(inner_)); }

WeakSession Session::downgrade() const { return WeakSession(inner_); }

QResult<Session> open(api::config::Config config, RuntimeStarter start) {
  return runtime::block_in_place(runtime::QRuntime::App, Session::new_(std::move(config), nullptr, std::move(start)));
}

protocol::QurelIdProto WeakSession::qid() const { return inner_->runtime->qid(); }

const std::shared_ptr<net::runtime::IRuntime>& SessionAccess::runtime(const Session& session) {
  return session.inner_->runtime;
}

std::size_t SessionAccess::face_id(const Session& session) { return session.inner_->face_id(); }

}  // namespace qurel
