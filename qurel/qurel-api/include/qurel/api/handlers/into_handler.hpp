// IntoHandler<T>: turns the handler the application gives a builder into the callback the
// session calls and the value the application keeps. A FifoChannel gives the channel's sending
// callback and a FifoChannelHandler<T> to read from; a Callback<T>, or a function object taking
// T, is its own callback and leaves nothing to read (std::monostate).
// Thread safety: pure functions.
#pragma once

#include <qurel/api/handlers/callback.hpp>
#include <qurel/api/handlers/fifo.hpp>

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qurel {

template <class T>
struct IntoHandler {
  static std::pair<Callback<T>, FifoChannelHandler<T>> into_handler(FifoChannel channel) {
    auto state = std::make_shared<detail::FifoState<T>>(channel.capacity);
    return {Callback<T>(std::make_shared<detail::FifoSender<T>>(state)), FifoChannelHandler<T>(std::move(state))};
  }

  static std::pair<Callback<T>, std::monostate> into_handler(Callback<T> callback) {
    return {std::move(callback), std::monostate{}};
  }

  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Callback<T>> && !std::same_as<std::remove_cvref_t<F>, FifoChannel> &&
             std::invocable<F&, T>)
  static std::pair<Callback<T>, std::monostate> into_handler(F&& f) {
    return {Callback<T>::from(std::forward<F>(f)), std::monostate{}};
  }
};

// into_handler<Sample>(FifoChannel{}), into_handler<Reply>([](Reply r) { ... }).
template <class T, class H>
auto into_handler(H&& handler) {
  return IntoHandler<T>::into_handler(std::forward<H>(handler));
}

// The handler an entity builder was given: a FIFO channel (the default) or a callback.
template <class T>
using HandlerChoice = std::variant<FifoChannel, Callback<T>>;

// The callback the session calls, and the channel to read from when the choice is a FIFO.
template <class T>
std::pair<Callback<T>, std::optional<FifoChannelHandler<T>>> split_handler(HandlerChoice<T> choice) {
  if (auto* channel = std::get_if<FifoChannel>(&choice)) {
    auto [callback, handler] = IntoHandler<T>::into_handler(*channel);
    return {std::move(callback), std::move(handler)};
  }
  return {std::move(std::get<Callback<T>>(choice)), std::nullopt};
}

// The handler setters of an entity builder `Builder` of items T (with(), callback()).
template <class Builder, class T>
class WithHandler {
 public:
  Builder with(FifoChannel channel) && {
    handler_ = channel;
    return std::move(self());
  }
  Builder callback(Callback<T> callback) && {
    handler_ = std::move(callback);
    return std::move(self());
  }
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Callback<T>> && std::invocable<F&, T>)
  Builder callback(F&& f) && {
    handler_ = Callback<T>::from(std::forward<F>(f));
    return std::move(self());
  }

 protected:
  HandlerChoice<T> handler_ = FifoChannel{};

 private:
  Builder& self() { return static_cast<Builder&>(*this); }
};

}  // namespace qurel
