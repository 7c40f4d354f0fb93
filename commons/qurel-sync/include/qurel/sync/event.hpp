// event::make(): a connected Notifier/Waiter pair over one shared flag (a permit plus a closed
// state). notify() sets the permit and wakes one waiter; a wait takes the permit, at once if it
// is set, else once notified. A notification sent while nobody waits stays in the permit for
// the next wait; several notifications before a wait count as one. Both ends can be copied;
// the event is closed once every Notifier or every Waiter is gone.
// Thread safety: every member may be called from any thread, on shared or separate copies.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace qurel::sync::event {

// Error kinds, tested with QError::is<T>().
struct EventClosed {};
struct DeadlineReached {};

namespace detail {
struct State;

enum class Side { notifier, waiter };

// One counted end of the event: copies count as another end of the same side; the last end
// of a side to go closes the event.
class End {
 public:
  End(std::shared_ptr<State> state, Side side) : state_(std::move(state)), side_(side) {}
  End(const End& other);
  End& operator=(const End& other);
  End(End&& other) noexcept = default;
  End& operator=(End&& other) noexcept;
  ~End();

  State& state() const { return *state_; }
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  void release();

  std::shared_ptr<State> state_;
  Side side_;
};
}  // namespace detail

class Notifier {
 public:
  // Sets the permit and wakes one waiter. Errors: EventClosed when no Waiter is left; the
  // notification then goes nowhere.
  QResult<void> notify() const;

 private:
  friend std::pair<Notifier, class Waiter> make();
  explicit Notifier(std::shared_ptr<detail::State> state) : end_(std::move(state), detail::Side::notifier) {}

  detail::End end_;
};

class Waiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the permit, blocking until notified. A permit set before the event closed is still
  // taken. Errors: EventClosed when the event is closed and no permit is left.
  QResult<void> wait() const;
  // As wait(), giving up at `deadline`. Errors: EventClosed; DeadlineReached — retry or stop.
  QResult<void> wait_deadline(Clock::time_point deadline) const;
  // As wait(), suspending the coroutine. Cancellation: throws operation_aborted, as Asio's
  // own operations do; the permit is then left for the next wait.
  asio::awaitable<QResult<void>> wait_async() const;
  // As wait_async(), but a wait cancelled while parked answers nothing instead of throwing
  // (the permit is left for the next wait): for a wait raced against others on a hot path,
  // which loses often and would throw each time. A cancellation already requested when the
  // wait begins throws as wait_async() does.
  asio::awaitable<std::optional<QResult<void>>> wait_async_or_cancelled() const;

 private:
  friend std::pair<Notifier, Waiter> make();
  explicit Waiter(std::shared_ptr<detail::State> state) : end_(std::move(state), detail::Side::waiter) {}

  detail::End end_;
};

// A new open event with no permit.
std::pair<Notifier, Waiter> make();

}  // namespace qurel::sync::event

template <>
struct fmt::formatter<qurel::sync::event::EventClosed> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::sync::event::EventClosed, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("event closed", ctx);
  }
};

template <>
struct fmt::formatter<qurel::sync::event::DeadlineReached> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::sync::event::DeadlineReached, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("deadline reached", ctx);
  }
};
