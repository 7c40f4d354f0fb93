// Callback<T>: how a session hands items (samples, replies, queries, statuses, events) to the
// application. It shares a CallbackImpl<T>, the application's function object or the sending
// side of a FIFO channel, and an optional Dropper whose action runs when the last copy of the
// callback goes: that is how the sync groups learn that no delivery to it can happen anymore.
// Copying a Callback shares both; the session keeps copies in its tables and each delivery
// works on one of its own.
// Thread safety: a Callback may be copied, called and dropped from any thread; the Dropper's
// action runs on the thread that drops the last copy and must not block.
#pragma once

#include <qurel/api/sync_group.hpp>

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qurel {

// What call_with_message() receives for an item type, and how the item is built from it. An
// item type whose message is not the item itself (Sample) specialises this next to its own
// definition.
template <class T>
struct CallbackParameter {
  using Message = T;
  static T from_message(Message& message) { return message; }
};

// The interface of anything that receives items of type T.
template <class T>
class CallbackImpl {
 public:
  using Message = typename CallbackParameter<T>::Message;

  virtual ~CallbackImpl() = default;
  virtual void call(T item) = 0;
  // Builds the item from `message` and calls call(): one rule for every implementation.
  virtual void call_with_message(Message& message) { call(CallbackParameter<T>::from_message(message)); }
};

// Runs its action once, when destroyed.
class Dropper {
 public:
  explicit Dropper(std::move_only_function<void()> action) : action_(std::move(action)) {}
  Dropper(const Dropper&) = delete;
  Dropper& operator=(const Dropper&) = delete;
  ~Dropper() {
    if (auto action = std::exchange(action_, nullptr)) action();
  }

 private:
  std::move_only_function<void()> action_;
};

namespace detail {
// Reports an exception that escaped an application callback (it must not reach the thread
// that delivers), under the target "qurel::api::handlers::callback".
void report_callback_failure(std::exception_ptr failure) noexcept;
}  // namespace detail

// A function object taking T, wrapped as a CallbackImpl<T>. What it throws is logged, not
// propagated to the delivering thread.
template <class T, class F>
class FunctionCallback final : public CallbackImpl<T> {
 public:
  explicit FunctionCallback(F f) : f_(std::move(f)) {}
  void call(T item) override {
    try {
      f_(std::move(item));
    } catch (...) {
      detail::report_callback_failure(std::current_exception());
    }
  }

 private:
  F f_;
};

template <class T>
class Callback {
 public:
  explicit Callback(std::shared_ptr<CallbackImpl<T>> callback) : callback_(std::move(callback)) {}

  // Wraps the application's function object.
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Callback> && std::invocable<F&, T>)
  static Callback from(F&& f) {
    return Callback(std::make_shared<FunctionCallback<T, std::decay_t<F>>>(std::forward<F>(f)));
  }

  void call(T item) const { callback_->call(std::move(item)); }
  void call_with_message(typename CallbackImpl<T>::Message& message) const { callback_->call_with_message(message); }

  // Replaces the drop notifier (destroying this copy's share of the previous one).
  void set_drop_notifier(std::shared_ptr<Dropper> dropper) { drop_notifier_ = std::move(dropper); }
  const std::shared_ptr<CallbackImpl<T>>& callback() const { return callback_; }

 private:
  std::shared_ptr<CallbackImpl<T>> callback_;
  std::shared_ptr<Dropper> drop_notifier_;
};

// Ties `callback` to the session's callback group and to its entity's own notifier: the
// callback gets a Dropper that holds a notifier of `session_group` (none once that group is
// closed) and `entity_notifier`, and releases both when the last copy of the callback goes.
// The session's registration operations call it under the session's state lock: it never
// blocks.
template <class T>
void register_callback_drop_notifier(const SyncGroup& session_group, std::optional<SyncGroupNotifier> entity_notifier,
                                     Callback<T>& callback) {
  callback.set_drop_notifier(std::make_shared<Dropper>(
      [session = session_group.notifier(), entity = std::move(entity_notifier)]() mutable {
        session.reset();
        entity.reset();
      }));
}

}  // namespace qurel
