// Closee and CloseBuilder: a close bounded by a timeout, awaited or waited on.
//  - Closee: anything that closes asynchronously (a session, a runtime): close_inner() does
//    the whole close and never fails; close_at_exit() does what can still be done on the
//    calling thread once the runtime pools were shut down at process exit (nothing by default).
//  - CloseBuilder: the pending close of one Closee, 10 s by default. Awaiting it
//    (co_await std::move(builder), or co_await session.close()) runs close_inner as a task on
//    the "net" pool and waits for it at most `timeout`; past the limit the task is cancelled at
//    its current co_await without being waited for (steps already done stay done) and the
//    result is CloseTimedOut ("close operation timed out!"). wait() is the blocking form: on
//    any thread while the pools run it blocks in place on "net"; once the pools were shut down
//    at exit it runs close_at_exit() on the calling thread and succeeds.
// A CloseBuilder is itself the awaitable of its close (it derives from it), so that awaiting a
// builder needs nothing from Asio's machinery in this header.
// Thread safety: a builder belongs to one owner; the close may run on any thread.
#pragma once

#include <qurel/api/api_errors.hpp>
#include <qurel/asio/fwd.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace qurel {

class Closee {
 public:
  virtual ~Closee() = default;
  virtual asio::awaitable<void> close_inner() const = 0;
  virtual void close_at_exit() const {}
};

class CloseBuilder : public asio::awaitable<QResult<void>> {
 public:
  static constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(10);

  explicit CloseBuilder(std::shared_ptr<const Closee> closee);
  CloseBuilder(CloseBuilder&&) noexcept = default;
  // Not assignable: Asio's awaitable assignment would lose the pending close's frame.
  CloseBuilder& operator=(CloseBuilder&&) = delete;
  ~CloseBuilder();

  // The limit of the close (from when it is awaited); the longest duration means none.
  CloseBuilder timeout(std::chrono::nanoseconds limit) &&;

  // The blocking close. Errors: CloseTimedOut ("close operation timed out!"); a close body
  // that failed abnormally, with its failure.
  QResult<void> wait() &&;

  struct Params;

 private:
  explicit CloseBuilder(std::shared_ptr<Params> params);

  std::shared_ptr<Params> params_;
};

}  // namespace qurel
