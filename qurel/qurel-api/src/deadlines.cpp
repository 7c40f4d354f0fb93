#include "deadlines.hpp"

#include <qurel/runtime/q_runtime.hpp>

#include <algorithm>
#include <functional>
#include <utility>

#include "session_inner.hpp"

namespace qurel {

SessionDeadlines::Clock::time_point SessionDeadlines::deadline_after(std::chrono::milliseconds timeout) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return timeout >= room ? Clock::time_point::max() : now + timeout;
}

void SessionDeadlines::add(const std::shared_ptr<SessionInner>& inner, Deadline deadline) {
  const std::shared_ptr<SessionDeadlines>& self = inner->deadlines;
  auto queue = self->queue_.lock();
  queue->heap.push_back(deadline);
  std::push_heap(queue->heap.begin(), queue->heap.end(), std::greater<>());
  if (!queue->running) {
    queue->running = true;
    queue->wakes_at = Clock::time_point::min();
    inner->task_controller.spawn_abortable_with_rt(runtime::QRuntime::Net, serve(inner, self));
    return;
  }
  if (deadline.at >= queue->wakes_at) return;
  queue->wakes_at = deadline.at;
  // Moved on the timer's own executor: whether the task sleeps already or is about to, it
  // wakes by then.
  asio::post(*queue->executor, [weak = queue->timer, at = deadline.at] {
    const std::shared_ptr<asio::steady_timer> timer = weak.lock();
    if (timer && at < timer->expiry()) timer->expires_at(at);
  });
}

asio::awaitable<void> SessionDeadlines::serve(std::weak_ptr<SessionInner> weak,
                                              std::shared_ptr<SessionDeadlines> self) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto timer = std::make_shared<asio::steady_timer>(executor);
  for (;;) {
    std::vector<Deadline> due;
    {
      auto queue = self->queue_.lock();
      const Clock::time_point now = Clock::now();
      while (!queue->heap.empty() && queue->heap.front().at <= now) {
        std::pop_heap(queue->heap.begin(), queue->heap.end(), std::greater<>());
        due.push_back(queue->heap.back());
        queue->heap.pop_back();
      }
      if (queue->heap.empty() && due.empty()) {
        queue->running = false;
        co_return;
      }
      queue->wakes_at = queue->heap.empty() ? now : queue->heap.front().at;
      queue->executor = executor;
      queue->timer = timer;
      timer->expires_at(queue->wakes_at);
    }
    if (!due.empty()) {
      const std::shared_ptr<SessionInner> inner = weak.lock();
      if (!inner) co_return;
      for (const Deadline& d : due) {
        switch (d.kind) {
          case Kind::Query:
            query_timeout(inner, d.id, d.at);
            break;
        }
      }
    }
    // Wakes at the expiry, or earlier when an earlier deadline moves it; the session's
    // termination ends the task here.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace qurel
