#include <qurel/api/close.hpp>
#include <qurel/api/session.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/runtime/close.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/race.hpp>

#include <fmt/format.h>

#include "session_inner.hpp"

namespace qurel {

namespace {

constexpr std::string_view kCloseLog = "qurel::api::close";

}  // namespace

struct CloseBuilder::Params {
  std::shared_ptr<const Closee> closee;
  std::chrono::nanoseconds timeout = kDefaultTimeout;
};

namespace {

// The close as one task on "net", waited for at most the limit. Only the join is raced against
// the limit: a close body that ignores cancellation cannot hold the caller past it. Past it, the
// task is cancelled where it stands and not waited for.
asio::awaitable<QResult<void>> run_close(std::shared_ptr<CloseBuilder::Params> params) {
  runtime::TaskHandle<void> task = runtime::spawn(runtime::QRuntime::Net, params->closee->close_inner());
  std::optional<QResult<void>> joined = co_await task::within(task.join(), params->timeout);
  if (!joined) {
    task.abort();
    co_return std::unexpected(QError::of(CloseTimedOut{}));
  }
  co_return std::move(*joined);
}

}  // namespace

CloseBuilder::CloseBuilder(std::shared_ptr<const Closee> closee)
    : CloseBuilder(std::make_shared<Params>(Params{std::move(closee), kDefaultTimeout})) {}

CloseBuilder::CloseBuilder(std::shared_ptr<Params> params)
    : asio::awaitable<QResult<void>>(run_close(params)), params_(std::move(params)) {}

CloseBuilder::~CloseBuilder() = default;

CloseBuilder CloseBuilder::timeout(std::chrono::nanoseconds limit) && {
  params_->timeout = limit;
  return std::move(*this);
}

QResult<void> CloseBuilder::wait() && {
  if (runtime::pools_shut_down()) {
    // The process is exiting and no pool is left to run a task: the synchronous steps run here,
    // the rest is left to the process's end.
    QLOG(trace, kCloseLog, "runtime pools shut down at exit: closing on the calling thread");
    params_->closee->close_at_exit();
    return {};
  }
  if (runtime::worker_context() != nullptr) {
    QLOG(trace, kCloseLog, "runtime context available: closing in place on the net pool");
  } else {
    QLOG(trace, kCloseLog, "no runtime context: closing in place on the net pool");
  }
  asio::awaitable<QResult<void>> future(std::move(static_cast<asio::awaitable<QResult<void>>&>(*this)));
  return runtime::block_in_place(runtime::QRuntime::Net, std::move(future));
}

// ---- The session's close body.

std::shared_ptr<net::primitives::Primitives> SessionInner::take_face_and_tables() {
  std::shared_ptr<net::primitives::Primitives> face;
  {
    auto state = write();
    face = std::move(state->primitives_);
  }
  // Declared before the guard, in the order they are taken: destroyed after it is released, in
  // the reverse order.
  decltype(SessionState::queryables) queryables;
  decltype(SessionState::subscribers) subscribers;
  decltype(SessionState::liveliness_subscribers) liveliness_subscribers;
  LocalResources local_resources;
  RemoteResources remote_resources;
  decltype(SessionState::queries) queries;
  decltype(SessionState::liveliness_queries) liveliness_queries;
  decltype(SessionState::matching_listeners) matching_listeners;
  decltype(SessionState::transport_events_listeners) transport_events_listeners;
  decltype(SessionState::link_events_listeners) link_events_listeners;
  {
    auto state = write();
    queryables = std::exchange(state->queryables, {});
    subscribers = std::exchange(state->subscribers, {});
    liveliness_subscribers = std::exchange(state->liveliness_subscribers, {});
    local_resources = std::exchange(state->local_resources, {});
    remote_resources = std::exchange(state->remote_resources, {});
    queries = std::exchange(state->queries, {});
    // Pending liveliness gets end with the session too: otherwise their streams would end only
    // when the last entity handle lets the state go, which may be never.
    liveliness_queries = std::exchange(state->liveliness_queries, {});
    matching_listeners = std::exchange(state->matching_listeners, {});
    transport_events_listeners = std::exchange(state->transport_events_listeners, {});
    link_events_listeners = std::exchange(state->link_events_listeners, {});
  }
  return face;
}

asio::awaitable<void> SessionInner::close_inner(std::shared_ptr<SessionInner> self) {
  std::shared_ptr<net::primitives::Primitives> face = self->take_face_and_tables();
  // Closed before: nothing more to do.
  if (!face) co_return;
  if (self->owned_runtime) {
    QLOG(info, kSessionLog, "close session qid={}", self->runtime->qid());
    co_await self->task_controller.terminate_all_async();
    co_await net::runtime::close_inner(*self->owned_runtime);
  } else {
    co_await self->task_controller.terminate_all_async();
    FaceGuard guard(face, fmt::format("{}", self->runtime->qid()));
    guard->send_close();
  }
}

void SessionInner::close_at_exit() { take_face_and_tables(); }

asio::awaitable<void> WeakSession::close_inner() const { return SessionInner::close_inner(inner_); }

void WeakSession::close_at_exit() const { inner_->close_at_exit(); }

}  // namespace qurel
