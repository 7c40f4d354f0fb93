#include <velko/python_core/runtime.hpp>

#include <velko/rt/runtime.hpp>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace velko::python_core {

namespace detail::runtime {
std::once_flag built;
std::atomic<rt::Runtime*> slot{nullptr};
}  // namespace detail::runtime

rt::Runtime& runtime() {
  using namespace detail::runtime;
  std::call_once(built, [] {
    auto made = rt::Runtime::multi_thread("velko-core-py", 2);
    // Throwing leaves the once-flag unset, so the next call tries again.
    if (!made) throw std::runtime_error(fmt::format("building the core runtime failed: {}", made.error()));
    slot.store(made->release(), std::memory_order_release);  // never destroyed, on purpose
  });
  return *slot.load(std::memory_order_acquire);
}

rt::Runtime* runtime_if_built() { return detail::runtime::slot.load(std::memory_order_acquire); }

}  // namespace velko::python_core
