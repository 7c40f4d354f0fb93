// CorePublisher, CoreSubscriber, CoreSample and CoreLivelinessToken.
#include "blocking.hpp"
#include "errors.hpp"
#include "objects.hpp"

#include <velko/python_capi/args.hpp>
#include <velko/python_capi/gil.hpp>
#include <velko/python_capi/object.hpp>

#include <velko/python_core/test_hooks.hpp>

#include <velko/core/text.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <expected>

namespace velko::python_core {

namespace pc = python_capi;

PyPublisher::PyPublisher(core::Publisher publisher)
    : inner(std::make_shared<core::Publisher>(std::move(publisher))) {}
PyPublisher::~PyPublisher() {
  if (inner) release_later(std::move(inner));
}

PySubscriber::PySubscriber(core::Subscriber subscriber)
    : inner(std::make_shared<core::Subscriber>(std::move(subscriber))) {}
PySubscriber::~PySubscriber() {
  if (inner) release_later(std::move(inner));
}

PyLivelinessToken::PyLivelinessToken(core::LivelinessToken token) : inner(std::move(token)) {}
PyLivelinessToken::~PyLivelinessToken() {
  if (inner) release_later(std::move(inner));
}

pc::Ref sample_list(std::vector<core::Sample> samples) {
  pc::Ref list = pc::checked(PyList_New(static_cast<Py_ssize_t>(samples.size())));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pc::make_object<PySample>(std::move(samples[i])).release());
  }
  return list;
}

namespace detail::pubsub {

// The test hooks' gate before an undeclaration.
struct UndeclareGate {
  qurel::sync::RawMutex mutex;
  std::condition_variable changed;
  bool held QUREL_GUARDED_BY(mutex) = false;
  int waiting QUREL_GUARDED_BY(mutex) = 0;

  void pass() {
    qurel::sync::UniqueMutexLock lock(mutex);
    ++waiting;
    while (held) changed.wait(lock.native());
    --waiting;
  }
};
UndeclareGate gate;

// Takes the handle out of a closed object: undeclared here when this object held the last
// reference (a plain call, without the interpreter lock), else left to the last holder.
template <class Handle>
void close_handle(std::shared_ptr<Handle>& slot) {
  std::shared_ptr<Handle> handle = std::move(slot);
  if (!handle || handle.use_count() != 1) return;
  ok(pc::without_gil([&] {
    gate.pass();
    return handle->undeclare();
  }));
}

pc::Ref publisher_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PyPublisher>(self));
  const auto v = pc::parse_args(args, kwargs, "put", {"payload"}, 1);
  std::string payload = pc::bytes_arg(v[0], "payload");
  std::shared_ptr<core::Publisher> publisher = pc::value<PyPublisher>(self).inner;
  if (!publisher) pc::raise(PyExc_RuntimeError, "publisher closed");
  ok(pc::without_gil([&] { return publisher->put(qurel::QBytes(std::move(payload))); }));
  return pc::Ref::none();
}

pc::Ref publisher_close(PyObject* self) {
  pc::BorrowFlag::Exclusive access(pc::flag<PyPublisher>(self));
  close_handle(pc::value<PyPublisher>(self).inner);
  return pc::Ref::none();
}

// The duration of `seconds`, rounded to the nearest nanosecond; the texts are the refusals.
std::expected<std::chrono::nanoseconds, const char*> timeout_duration(double seconds) {
  if (std::isnan(seconds) || seconds >= 18446744073709551616.0) {
    return std::unexpected("cannot convert float seconds to Duration: value is either too big or NaN");
  }
  if (seconds < 0.0) return std::unexpected("cannot convert float seconds to Duration: value is negative");
  const double nanos = std::round(seconds * 1e9);
  constexpr double kMax = static_cast<double>(std::chrono::nanoseconds::max().count());
  // Beyond the duration's range: longer than any deadline the clock holds, clamped below.
  if (nanos >= kMax) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

// A wait that does not overflow the monotonic clock: one whose deadline would is thirty years.
std::chrono::steady_clock::duration clock_limit(std::chrono::nanoseconds wait) {
  const auto room = std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now();
  if (wait >= room) return std::chrono::seconds(946'080'000);
  return wait;
}

pc::Ref subscriber_recv(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PySubscriber>(self));
  const auto v = pc::parse_args(args, kwargs, "recv", {"timeout"}, 0);
  std::optional<std::chrono::nanoseconds> wait;
  if (!pc::is_absent(v[0])) {
    auto converted = timeout_duration(pc::float_arg(v[0], "timeout"));
    if (!converted) pc::raise(PyExc_ValueError, converted.error());
    wait = *converted;
  }
  std::shared_ptr<core::Subscriber> subscriber = pc::value<PySubscriber>(self).inner;
  if (!subscriber) pc::raise(PyExc_RuntimeError, "subscriber closed");
  core::Result<core::Sample> received =
      wait ? blocking_here(subscriber->recv_for(clock_limit(*wait))) : blocking_here(subscriber->recv());
  if (!received && received.error().is<core::Error::Timeout>()) pc::raise(PyExc_RuntimeError, "recv timeout");
  return pc::make_object<PySample>(ok(std::move(received)));
}

pc::Ref subscriber_try_recv(PyObject* self) {
  pc::BorrowFlag::Shared access(pc::flag<PySubscriber>(self));
  std::shared_ptr<core::Subscriber> subscriber = pc::value<PySubscriber>(self).inner;
  if (!subscriber) pc::raise(PyExc_RuntimeError, "subscriber closed");
  auto sample = ok(subscriber->try_recv());
  return sample ? pc::make_object<PySample>(std::move(*sample)) : pc::Ref::none();
}

pc::Ref subscriber_close(PyObject* self) {
  pc::BorrowFlag::Exclusive access(pc::flag<PySubscriber>(self));
  close_handle(pc::value<PySubscriber>(self).inner);
  return pc::Ref::none();
}

pc::Ref token_close(PyObject* self) {
  pc::BorrowFlag::Exclusive access(pc::flag<PyLivelinessToken>(self));
  auto& slot = pc::value<PyLivelinessToken>(self).inner;
  if (!slot) return pc::Ref::none();
  core::LivelinessToken token = std::move(*slot);
  slot.reset();
  ok(pc::without_gil([&] { return std::move(token).undeclare(); }));
  return pc::Ref::none();
}

const core::Sample& sample_of(PyObject* self) { return pc::value<PySample>(self).sample; }

pc::Ref sample_key(PyObject* self) {
  pc::BorrowFlag::Shared access(pc::flag<PySample>(self));
  return pc::py_str(sample_of(self).key);
}
pc::Ref sample_payload(PyObject* self) {
  pc::BorrowFlag::Shared access(pc::flag<PySample>(self));
  return pc::py_bytes(sample_of(self).payload);
}
pc::Ref sample_is_delete(PyObject* self) {
  pc::BorrowFlag::Shared access(pc::flag<PySample>(self));
  return pc::py_bool(sample_of(self).is_delete);
}
pc::Ref sample_timestamp_us(PyObject* self) {
  pc::BorrowFlag::Shared access(pc::flag<PySample>(self));
  const auto& ts = sample_of(self).timestamp_us;
  return ts ? pc::py_uint(*ts) : pc::Ref::none();
}

PyObject* sample_repr(PyObject* self) noexcept {
  return pc::boundary([&] {
    pc::BorrowFlag::Shared access(pc::flag<PySample>(self));
    const auto& sample = sample_of(self);
    return pc::py_str(fmt::format("CoreSample(key={}, {} bytes)", core::debug_quote(sample.key), sample.payload.size()));
  });
}

PyMethodDef publisher_methods[] = {
    pc::method<&publisher_put>("put", "put($self, payload)\n--\n\n"),
    VELKO_PYTHON_CONTEXT_METHODS(PyPublisher, publisher_close),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef subscriber_methods[] = {
    pc::method<&subscriber_recv>("recv", "recv($self, timeout=None)\n--\n\n"),
    pc::method_noargs<&subscriber_try_recv>("try_recv", "try_recv($self)\n--\n\n"),
    VELKO_PYTHON_CONTEXT_METHODS(PySubscriber, subscriber_close),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef token_methods[] = {
    VELKO_PYTHON_CONTEXT_METHODS(PyLivelinessToken, token_close),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef sample_properties[] = {
    pc::property<&sample_key>("key"),
    pc::property<&sample_payload>("payload"),
    pc::property<&sample_is_delete>("is_delete"),
    pc::property<&sample_timestamp_us>("timestamp_us"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace detail::pubsub

void test_hooks::hold_undeclare(bool held) {
  auto& gate = detail::pubsub::gate;
  {
    qurel::sync::MutexLock lock(gate.mutex);
    gate.held = held;
  }
  gate.changed.notify_all();
}

bool test_hooks::undeclare_waiting() {
  auto& gate = detail::pubsub::gate;
  qurel::sync::MutexLock lock(gate.mutex);
  return gate.waiting > 0;
}

PyTypeObject* create_publisher_type() {
  return pc::Type<PyPublisher>::create("velko._native.CorePublisher", nullptr, detail::pubsub::publisher_methods,
                                       nullptr);
}

PyTypeObject* create_subscriber_type() {
  return pc::Type<PySubscriber>::create("velko._native.CoreSubscriber", nullptr, detail::pubsub::subscriber_methods,
                                        nullptr);
}

PyTypeObject* create_liveliness_token_type() {
  return pc::Type<PyLivelinessToken>::create("velko._native.CoreLivelinessToken", nullptr,
                                             detail::pubsub::token_methods, nullptr);
}

PyTypeObject* create_sample_type() {
  return pc::Type<PySample>::create("velko._native.CoreSample", nullptr, nullptr, detail::pubsub::sample_properties,
                                    {{Py_tp_repr, reinterpret_cast<void*>(&detail::pubsub::sample_repr)}});
}

}  // namespace velko::python_core
