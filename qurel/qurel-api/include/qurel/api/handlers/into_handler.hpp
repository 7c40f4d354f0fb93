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

}  // namespace qurel
