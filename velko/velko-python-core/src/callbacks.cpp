// Callback subscriptions: the stack's delivery threads only convert and push into an unbounded
// channel (they never touch Python); one drain thread per subscription waits on it without the
// interpreter lock and takes the lock once per item to call the callback. The drain thread
// ends when the stack has released the subscription's callback (the channel's sending end) and
// the items queued before have been delivered; it is never joined.
#include "blocking.hpp"
#include "errors.hpp"
#include "objects.hpp"

#include <velko/python_capi/args.hpp>
#include <velko/python_capi/gil.hpp>
#include <velko/python_capi/object.hpp>

#include <qurel/api/subscriber.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <variant>

namespace velko::python_core {

namespace pc = python_capi;

namespace detail::callbacks {

template <class T>
class Channel {
 public:
  void push(T item) {
    {
      qurel::sync::MutexLock lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_one();
  }
  void close() {
    {
      qurel::sync::MutexLock lock(mutex_);
      closed_ = true;
    }
    changed_.notify_one();
  }
  // The next item; nothing once closed and empty.
  std::optional<T> pop() {
    qurel::sync::UniqueMutexLock lock(mutex_);
    changed_.wait(lock.native(), [&]() QUREL_REQUIRES(mutex_) { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  qurel::sync::RawMutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_ QUREL_GUARDED_BY(mutex_);
  bool closed_ QUREL_GUARDED_BY(mutex_) = false;
};

// The sending end: shared by every copy of the stack's callback; the channel closes when the
// last copy goes.
template <class T>
struct Sender {
  explicit Sender(std::shared_ptr<Channel<T>> channel) : channel(std::move(channel)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { channel->close(); }
  std::shared_ptr<Channel<T>> channel;
};

// The callback's arguments for one item. Throws PythonError.
pc::Ref arguments(core::Sample sample) {
  pc::Ref object = pc::make_object<PySample>(std::move(sample));
  return pc::py_tuple({object.get()});
}
pc::Ref arguments(core::LivelinessEvent event) {
  pc::Ref key = pc::py_str(event.key);
  return pc::py_tuple({key.get(), pc::py_bool(event.alive).get()});
}

void flush_stream(const char* name) {
  PyObject* stream = PySys_GetObject(name);  // borrowed
  if (stream != nullptr && stream != Py_None) pc::Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
  PyErr_Clear();
}

// SystemExit raised by a callback ends the process with its status, as it would on the main
// thread. The interpreter's printing would try to finalise from this thread, which on 3.11
// neither ends the process nor returns (the drain thread is lost with its queued items), so the
// status is taken here: None is 0, an int itself, anything else printed and 1.
[[noreturn]] void exit_for_system_exit() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  int status = 1;
  pc::Ref code = value != nullptr ? pc::Ref::steal(PyObject_GetAttrString(value, "code")) : pc::Ref();
  if (!code || code.get() == Py_None) {
    status = code ? 0 : 1;
  } else if (PyLong_Check(code.get())) {
    status = static_cast<int>(PyLong_AsLong(code.get()));
  } else if (PyObject* err = PySys_GetObject("stderr"); err != nullptr && err != Py_None) {
    PyFile_WriteObject(code.get(), err, Py_PRINT_RAW);
    PyFile_WriteString("\n", err);
  }
  PyErr_Clear();
  flush_stream("stdout");
  flush_stream("stderr");
  std::fflush(nullptr);
  std::_Exit(status);
}

// One call, with the interpreter lock held. An exception is printed and the loop goes on.
// Only the binding's own exceptions are caught: the unwinding with which the interpreter ends
// a thread at its finalisation must pass.
template <class T>
void deliver(PyObject* callback, T item) {
  try {
    pc::Ref args = arguments(std::move(item));
    pc::Ref result = pc::Ref::steal(PyObject_CallObject(callback, args.get()));
    if (!result) throw pc::PythonError{};
  } catch (const pc::PythonError&) {
    if (PyErr_ExceptionMatches(PyExc_SystemExit) != 0) exit_for_system_exit();
    PyErr_PrintEx(0);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    PyErr_PrintEx(0);
  }
}

// The thread state is made once (the first PyGILState_Ensure) and kept while the thread waits
// without the lock: making and dropping one per item would cost more than the call.
template <class T>
void drain(std::shared_ptr<Channel<T>> channel, PyObject* callback) {
  const PyGILState_STATE outer = PyGILState_Ensure();
  PyThreadState* state = PyEval_SaveThread();
  while (std::optional<T> item = channel->pop()) {
    PyEval_RestoreThread(state);
    deliver(callback, std::move(*item));
    state = PyEval_SaveThread();
  }
  if (Py_IsInitialized() != 0) {
    PyEval_RestoreThread(state);
    Py_DECREF(callback);
    PyGILState_Release(outer);
  }
}

// Starts the drain thread; its callback reference is its own from then on. Raises "spawn drain
// thread: {}" when the system refuses the thread.
template <class T>
void start_drain(const char* name, std::shared_ptr<Channel<T>> channel, PyObject* callback) {
  Py_INCREF(callback);
  try {
    std::thread thread([channel = std::move(channel), callback, name]() mutable {
      pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
      drain(std::move(channel), callback);
    });
    thread.detach();
  } catch (const std::system_error& e) {
    Py_DECREF(callback);
    pc::raise(PyExc_RuntimeError, fmt::format("spawn drain thread: {}", e.what()));
  }
}

}  // namespace detail::callbacks

PyCallbackSubscriber::PyCallbackSubscriber(Subscription subscription) : inner(std::move(subscription)) {}
PyCallbackSubscriber::~PyCallbackSubscriber() {
  if (!std::holds_alternative<std::monostate>(inner)) release_later(std::move(inner));
}

namespace detail::callbacks {

pc::Ref subscribe_callback(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  const auto v = pc::parse_args(args, kwargs, "subscribe_callback", {"key", "callback"}, 2);
  std::string key = pc::str_arg(v[0], "key");
  PyObject* callback = v[1];
  auto session = pc::value<PySession>(self).handle();
  auto channel = std::make_shared<Channel<core::Sample>>();
  auto declared = ok(pc::without_gil([&] {
    auto sender = std::make_shared<Sender<core::Sample>>(channel);
    return session->subscribe_with(key, [sender](core::Sample sample) { sender->channel->push(std::move(sample)); });
  }));
  try {
    start_drain("velko-py-sub", channel, callback);
  } catch (...) {
    release_later(PyCallbackSubscriber::Subscription(std::move(declared)));
    throw;
  }
  return pc::make_object<PyCallbackSubscriber>(PyCallbackSubscriber::Subscription(std::move(declared)));
}

pc::Ref on_liveliness(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  const auto v = pc::parse_args(args, kwargs, "on_liveliness", {"callback", "pattern", "history"}, 1);
  PyObject* callback = v[0];
  std::string pattern = v[1] == nullptr ? std::string("**/alive") : pc::str_arg(v[1], "pattern");
  const bool history = v[2] == nullptr || pc::bool_arg(v[2], "history");
  auto session = pc::value<PySession>(self).handle();
  auto channel = std::make_shared<Channel<core::LivelinessEvent>>();
  auto declared = ok(pc::without_gil([&] {
    auto sender = std::make_shared<Sender<core::LivelinessEvent>>(channel);
    return session->on_liveliness(pattern, history,
                                  [sender](core::LivelinessEvent event) { sender->channel->push(std::move(event)); });
  }));
  try {
    start_drain("velko-py-liveliness", channel, callback);
  } catch (...) {
    release_later(PyCallbackSubscriber::Subscription(std::move(declared)));
    throw;
  }
  return pc::make_object<PyCallbackSubscriber>(PyCallbackSubscriber::Subscription(std::move(declared)));
}

pc::Ref close(PyObject* self) {
  pc::BorrowFlag::Exclusive access(pc::flag<PyCallbackSubscriber>(self));
  PyCallbackSubscriber::Subscription subscription = std::move(pc::value<PyCallbackSubscriber>(self).inner);
  pc::value<PyCallbackSubscriber>(self).inner = std::monostate{};
  if (auto* samples = std::get_if<core::CallbackSubscriber>(&subscription)) {
    ok(pc::without_gil([&] { return samples->undeclare(); }));
  } else if (auto* liveliness = std::get_if<qurel::Subscriber>(&subscription)) {
    // The stack's own text, without the core error's "qurel: ".
    auto undeclared = pc::without_gil([&] { return std::move(*liveliness).undeclare(); });
    if (!undeclared) pc::raise(PyExc_RuntimeError, fmt::format("{}", undeclared.error()));
  }
  return pc::Ref::none();
}

PyMethodDef methods[] = {
    VELKO_PYTHON_CONTEXT_METHODS(PyCallbackSubscriber, close),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace detail::callbacks

PyMethodDef subscribe_callback_method() {
  return pc::method<&detail::callbacks::subscribe_callback>(
      "subscribe_callback",
      "subscribe_callback($self, key, callback)\n--\n\n"
      "Calls `callback(sample)` for every sample on `key`. The stack's receive thread only queues each "
      "sample (it never waits for the interpreter lock, so a slow callback cannot hold back the session); "
      "a thread of this subscription's own takes the lock once per sample and calls the callback in "
      "arrival order.");
}

PyMethodDef on_liveliness_method() {
  return pc::method<&detail::callbacks::on_liveliness>(
      "on_liveliness", "on_liveliness($self, callback, pattern=\"**/alive\", history=True)\n--\n\n");
}

PyTypeObject* create_callback_subscriber_type() {
  return pc::Type<PyCallbackSubscriber>::create("velko._native.CoreCallbackSubscriber", nullptr,
                                                detail::callbacks::methods, nullptr);
}

}  // namespace velko::python_core
