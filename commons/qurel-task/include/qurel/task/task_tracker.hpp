// TaskTracker: counts running tasks so that their owner can wait for all of them to end.
// track() gives a Token that counts one task until it is destroyed; wait() completes once the
// tracker is closed and no token is left. Closing does not stop tasks and does not refuse
// new tokens: a task tracked after close() is waited for too.
// Thread safety: every member may be called from any thread; tokens may outlive the tracker.
#pragma once

#include <qurel/asio/asio.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace qurel::task {

class TaskTracker {
 public:
  using Clock = std::chrono::steady_clock;

  class Token {
   public:
    Token(Token&& other) noexcept = default;
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token();

   private:
    friend class TaskTracker;
    struct State;
    explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();

    std::shared_ptr<State> state_;
  };

  TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;

  Token track() const;
  void close() const;
  bool is_closed() const;
  std::size_t len() const;

  // Completes once closed and empty. Cancellation: throws operation_aborted.
  asio::awaitable<void> wait() const;
  // Blocks until closed and empty, or until `deadline`: true when every task ended.
  bool wait_until(Clock::time_point deadline) const;

 private:
  std::shared_ptr<Token::State> state_;
};

}  // namespace qurel::task
