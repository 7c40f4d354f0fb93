#include "deadlines.hpp"

#include <qurel/runtime/q_runtime.hpp>

#include <functional>
#include <utility>
#include <vector>

#include "liveliness_state.hpp"
#include "query_state.hpp"
#include "session_inner.hpp"

namespace qurel {

namespace detail::deadlines {

// The entry `d` was queued for is still pending with that deadline.
bool deadline_pending(const SessionState& state, const SessionDeadlines::Deadline& d) {
  switch (d.key.kind) {
    case SessionDeadlines::Kind::Query: {
      auto it = state.queries.find(d.key.id);
      return it != state.queries.end() && it->second->deadline == d.at;
    }
    case SessionDeadlines::Kind::LivelinessQuery: {
      auto it = state.liveliness_queries.find(d.key.id);
      return it != state.liveliness_queries.end() && it->second->deadline == d.at;
    }
  }
  return false;
}

}  // namespace detail::deadlines

std::size_t SessionDeadlines::size() const { return queue_.lock()->deadlines.size(); }

void SessionDeadlines::add(const std::shared_ptr<SessionInner>& inner, const SessionState& state, Deadline deadline) {
  const std::shared_ptr<SessionDeadlines>& self = inner->deadlines;
  auto queue = self->queue_.lock();
  const std::size_t live = state.queries.size() + state.liveliness_queries.size();
  const Clock::time_point at = deadline.at;
  queue->deadlines.add(std::move(deadline), live,
                       [&](const Deadline& d) { return detail::deadlines::deadline_pending(state, d); });
  if (queue->wake.wake_for(at)) {
    inner->task_controller.spawn_abortable_with_rt(runtime::QRuntime::Net, serve(inner, self));
  }
}

asio::awaitable<void> SessionDeadlines::serve(std::weak_ptr<SessionInner> weak,
                                              std::shared_ptr<SessionDeadlines> self) {
  // The session's termination aborts the driver at its sleep.
  auto turn = [&](task::DeadlineTimer& timer) -> std::function<void()> {
    std::shared_ptr<SessionInner> inner = weak.lock();
    auto queue = self->queue_.lock();
    if (!inner) {
      timer.stop(queue->wake);
      return [] {};
    }
    // The handlers check each entry under the state lock, which is not taken here.
    std::optional<std::vector<Deadline>> due =
        timer.take_due(queue->wake, queue->deadlines, Clock::now(), [](const Deadline&) { return true; });
    if (!due || due->empty()) return [] {};
    return [inner = std::move(inner), due = std::move(*due)] {
      for (const Deadline& d : due) {
        switch (d.key.kind) {
          case Kind::Query:
            query_timeout(inner, d.key.id, d.at);
            break;
          case Kind::LivelinessQuery:
            liveliness_query_timeout(inner, d.key.id, d.at);
            break;
        }
      }
    };
  };
  co_await task::drive_deadlines(turn, [](asio::steady_timer& timer) { return task::sleep_until_expiry(timer); });
}

}  // namespace qurel
