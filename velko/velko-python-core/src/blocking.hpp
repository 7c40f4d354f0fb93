// The pattern of every call that waits: the caller has converted and copied its arguments and
// taken its handles with the interpreter lock held; blocking() then releases the lock, gets the
// shared runtime, runs the work to its end and takes the lock again before returning or
// throwing. blocking() runs it on the runtime's workers and waits: what such work spawns on its
// executor (a session's time sync, a state store's queryable, a query's parts) must outlive the
// call. blocking_here() runs it on the calling thread through the runtime's block_on, without a
// hop to a worker and back, for work that spawns nothing (a subscriber's receive).
// release_later() hands a handle whose release may block (the last handle of a session waits
// for its close) to the runtime's blocking threads, so that neither a thread holding the
// interpreter lock nor a worker waits for it.
#pragma once

#include <velko/python_capi/error.hpp>
#include <velko/python_capi/gil.hpp>
#include <velko/python_core/runtime.hpp>

#include <velko/rt/runtime.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

namespace velko::python_core {

// Raises RuntimeError on one of the shared runtime's own threads, where waiting for work that
// needs its workers would deadlock.
void refuse_on_runtime_thread();

template <class T>
T blocking(qurel::asio::awaitable<T> work) {
  refuse_on_runtime_thread();
  auto joined = python_capi::without_gil([&] { return runtime().spawn(std::move(work)).wait(); });
  // Only an exception escaping the work fails the task.
  if (!joined) python_capi::raise(PyExc_RuntimeError, fmt::format("{}", joined.error()));
  return std::move(*joined);
}

template <class T>
T blocking_here(qurel::asio::awaitable<T> work) {
  refuse_on_runtime_thread();
  return python_capi::without_gil([&]() -> T { return runtime().block_on(std::move(work)); });
}

// Drops `handle` on the shared runtime's blocking threads (here, with the interpreter lock
// released, when it cannot get there). Called with the lock held; never throws.
template <class H>
void release_later(H handle) noexcept {
  auto owned = std::make_shared<std::optional<H>>(std::move(handle));
  try {
    runtime().spawn_blocking([owned] { owned->reset(); });
    return;
  } catch (...) {
  }
  python_capi::GilRelease release;
  owned->reset();
}

}  // namespace velko::python_core
