// The values behind the module's core classes, and the makers of their type objects (called
// by register_core in the module's order). Each handle class keeps its core handle as a shared
// handle, so that a call in progress holds a reference of its own while the interpreter lock is
// released; a release that may block goes to the shared runtime's blocking threads.
#pragma once

#include <velko/python_capi/python.hpp>
#include <velko/python_capi/ref.hpp>

#include <velko/core/auth.hpp>
#include <velko/core/session.hpp>
#include <velko/core/state.hpp>
#include <velko/core/task_runner.hpp>

#include <qurel/api/subscriber.hpp>

#include <qurel/sync/raw_mutex.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velko::python_core {

// CoreSession. close() releases this object's handle; the properties keep answering from the
// copies made at creation, and every method that needs the session then raises "core session
// is closed". The handle sits behind a mutex, not the access flag, so no call is refused for a
// concurrent one.
class PySession {
 public:
  explicit PySession(core::Session session);
  ~PySession();
  PySession(const PySession&) = delete;
  PySession& operator=(const PySession&) = delete;

  // A reference of the caller's own; raises RuntimeError "core session is closed".
  std::shared_ptr<const core::Session> handle() const;
  void close();

  const core::auth::ConnectionInfo info;
  const std::string prefix;

 private:
  mutable qurel::sync::RawMutex mutex_;
  std::shared_ptr<const core::Session> session_ QUREL_GUARDED_BY(mutex_);
};

// CorePublisher, CoreSubscriber: the handle until close().
struct PyPublisher {
  explicit PyPublisher(core::Publisher publisher);
  ~PyPublisher();
  std::shared_ptr<core::Publisher> inner;
};

struct PySubscriber {
  explicit PySubscriber(core::Subscriber subscriber);
  ~PySubscriber();
  std::shared_ptr<core::Subscriber> inner;
};

// CoreSample: one received datum, never changed after creation.
struct PySample {
  explicit PySample(core::Sample sample) : sample(std::move(sample)) {}
  core::Sample sample;
};

// CoreLivelinessToken: the token until close().
struct PyLivelinessToken {
  explicit PyLivelinessToken(core::LivelinessToken token);
  ~PyLivelinessToken();
  std::optional<core::LivelinessToken> inner;
};

// CoreCallbackSubscriber: a sample subscription (core) or a liveliness one (the stack's), until
// close().
struct PyCallbackSubscriber {
  using Subscription = std::variant<std::monostate, core::CallbackSubscriber, qurel::Subscriber>;
  explicit PyCallbackSubscriber(Subscription subscription);
  ~PyCallbackSubscriber();
  Subscription inner;
};

// CoreStateStore and CoreTaskRunner: no close; each holds a session handle of its own.
struct PyStateStore {
  explicit PyStateStore(core::StateStore store);
  ~PyStateStore();
  std::shared_ptr<const core::StateStore> inner;
};

struct PyTaskRunner {
  explicit PyTaskRunner(core::TaskRunner runner);
  ~PyTaskRunner();
  std::shared_ptr<const core::TaskRunner> inner;
};

// Samples as a list of CoreSample, in their order.
python_capi::Ref sample_list(std::vector<core::Sample> samples);

PyTypeObject* create_session_type();
PyTypeObject* create_publisher_type();
PyTypeObject* create_subscriber_type();
PyTypeObject* create_liveliness_token_type();
PyTypeObject* create_sample_type();
PyTypeObject* create_callback_subscriber_type();
PyTypeObject* create_state_store_type();
PyTypeObject* create_task_runner_type();
// The CoreSession methods of the callback subscriptions and of the state classes.
PyMethodDef subscribe_callback_method();
PyMethodDef on_liveliness_method();
PyMethodDef state_store_method();
PyMethodDef task_runner_method();
// open_core and open_core_mtls.
PyMethodDef* open_core_functions();

}  // namespace velko::python_core
