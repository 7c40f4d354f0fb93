// run_on(executor, work): awaits `work`, run as a coroutine of its own on `executor` (a
// strand, say), with the caller's cancellation passed on to it there. Use it, not
// co_spawn(executor, work, use_awaitable), whenever `executor` is not the caller's own.
// Asio's co_spawn hands a cancellation over to the other executor with a plain pointer into
// the caller's cancellation slot, and the caller frees that slot as soon as the work's result
// has reached it: a cancellation that comes as the work ends would then run on freed memory
// on the other executor. Here the handed-over cancellation holds the operation's state, and
// is dropped there once the work has ended.
// Thread safety: the caller may be cancelled from any thread its cancellation comes from.
#pragma once

#include <qurel/asio/asio.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace qurel {

namespace detail {

// Touched on the work's executor only.
struct RunOnState {
  asio::cancellation_signal signal;  // the work's cancellation
  bool ended = false;                // the work's result is on its way to the caller
};

// The caller's cancellation handler: carries the cancellation over to the work's executor.
template <class Executor>
class RunOnForward {
 public:
  RunOnForward(Executor executor, std::shared_ptr<RunOnState> state)
      : executor_(std::move(executor)), state_(std::move(state)) {}

  void operator()(asio::cancellation_type_t type) {
    asio::dispatch(executor_, [state = state_, type] {
      if (!state->ended) state->signal.emit(type);
    });
  }

 private:
  Executor executor_;
  std::shared_ptr<RunOnState> state_;
};

template <class T>
struct RunOnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct RunOnSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

template <class T, class Executor>
asio::awaitable<T> run_on(Executor executor, asio::awaitable<T> work) {
  using Signature = typename detail::RunOnSignature<T>::type;
  auto initiation = [executor](auto handler, asio::awaitable<T> spawned) {
    auto state = std::make_shared<detail::RunOnState>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<detail::RunOnForward<Executor>>(executor, state);
    // The caller's executor, kept busy until its coroutine has resumed.
    auto resume_on = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::co_spawn(executor, std::move(spawned),
                   asio::bind_cancellation_slot(
                       state->signal.slot(),
                       [state, resume_on, handler = std::move(handler)](std::exception_ptr failure,
                                                                         auto... value) mutable {
                         // On `executor`: no cancellation reaches the work from here on.
                         state->ended = true;
                         asio::dispatch(resume_on, [handler = std::move(handler), failure,
                                                    ... value = std::move(value)]() mutable {
                           std::move(handler)(failure, std::move(value)...);
                         });
                       }));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(initiation), asio::use_awaitable,
                                                                         std::move(work));
}

}  // namespace qurel
