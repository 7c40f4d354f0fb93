// CoreSession: properties from the connection information, the session's clocks, puts,
// publishers, subscribers, liveliness tokens and queries.
#include "blocking.hpp"
#include "errors.hpp"
#include "objects.hpp"

#include <velko/python_capi/args.hpp>
#include <velko/python_capi/gil.hpp>
#include <velko/python_capi/object.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/protocol/priority.hpp>

#include <chrono>

namespace velko::python_core {

namespace pc = python_capi;
using qurel::protocol::Priority;

PySession::PySession(core::Session session)
    : info(session.info()),
      prefix(session.prefix()),
      session_(std::make_shared<const core::Session>(std::move(session))) {}

PySession::~PySession() { close(); }

std::shared_ptr<const core::Session> PySession::handle() const {
  std::shared_ptr<const core::Session> session;
  {
    qurel::sync::MutexLock lock(mutex_);
    session = session_;
  }
  if (!session) pc::raise(PyExc_RuntimeError, "core session is closed");
  return session;
}

void PySession::close() {
  std::shared_ptr<const core::Session> session;
  {
    qurel::sync::MutexLock lock(mutex_);
    session = std::move(session_);
  }
  // The last handle of a session waits for its close: never under the interpreter lock.
  if (session) release_later(std::move(session));
}

namespace detail::session {

// The priority classes of the Python API's 0 to 255, by their lower thresholds.
Priority priority_class(std::uint8_t priority) {
  if (priority >= 240) return Priority::RealTime;
  if (priority >= 210) return Priority::InteractiveHigh;
  if (priority >= 180) return Priority::InteractiveLow;
  if (priority >= 140) return Priority::DataHigh;
  if (priority >= 100) return Priority::Data;
  if (priority >= 60) return Priority::DataLow;
  return Priority::Background;
}

std::uint8_t priority_arg(PyObject* value) {
  return value == nullptr ? std::uint8_t{100} : pc::int_arg<std::uint8_t>(value, "priority");
}

bool flag_arg(PyObject* value, const char* name) { return value != nullptr && pc::bool_arg(value, name); }

PySession& self_of(PyObject* self) { return pc::value<PySession>(self); }

pc::Ref org(PyObject* self) { return pc::py_str(self_of(self).info.org); }
pc::Ref prefix(PyObject* self) { return pc::py_str(self_of(self).prefix); }
pc::Ref org_id(PyObject* self) {
  const auto& id = self_of(self).info.org_id;
  return id ? pc::py_str(*id) : pc::Ref::none();
}
pc::Ref quic_endpoint(PyObject* self) { return pc::py_str(self_of(self).info.quic_endpoint); }
pc::Ref tls_endpoint(PyObject* self) { return pc::py_str(self_of(self).info.tls_endpoint); }
pc::Ref udp_endpoint(PyObject* self) { return pc::py_str(self_of(self).info.udp_endpoint); }
pc::Ref wss_endpoint(PyObject* self) { return pc::py_str(self_of(self).info.wss_endpoint); }

pc::Ref relay_rtt_us(PyObject* self) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  const auto rtt = self_of(self).handle()->relay_rtt_us();
  return rtt ? pc::py_uint(*rtt) : pc::Ref::none();
}

pc::Ref fabric_now_us(PyObject* self) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  return pc::py_uint(self_of(self).handle()->fabric_now_us());
}

pc::Ref fabric_synced(PyObject* self) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  const auto& sync = self_of(self).handle()->time_sync();
  return pc::py_bool(sync && sync->synced());
}

pc::Ref put(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  const auto v = pc::parse_args(args, kwargs, "put", {"key", "payload", "priority", "express", "reliable"}, 2);
  std::string key = pc::str_arg(v[0], "key");
  std::string payload = pc::bytes_arg(v[1], "payload");
  const core::PutOptions options{.priority = priority_class(priority_arg(v[2])),
                                 .express = flag_arg(v[3], "express"),
                                 .reliable = flag_arg(v[4], "reliable")};
  auto session = self_of(self).handle();
  ok(pc::without_gil([&] { return session->put(key, qurel::QBytes(std::move(payload)), options); }));
  return pc::Ref::none();
}

pc::Ref publisher(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  const auto v = pc::parse_args(args, kwargs, "publisher", {"key", "priority", "express", "reliable"}, 1);
  std::string key = pc::str_arg(v[0], "key");
  const core::PublisherOptions options{.priority = priority_class(priority_arg(v[1])),
                                       .express = flag_arg(v[2], "express"),
                                       .reliable = flag_arg(v[3], "reliable"),
                                       .congestion_control = qurel::protocol::CongestionControl::Drop};
  auto session = self_of(self).handle();
  auto declared = ok(pc::without_gil([&] { return session->publisher(key, options); }));
  return pc::make_object<PyPublisher>(std::move(declared));
}

pc::Ref subscribe(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  const auto v = pc::parse_args(args, kwargs, "subscribe", {"key"}, 1);
  std::string key = pc::str_arg(v[0], "key");
  auto session = self_of(self).handle();
  auto declared = ok(pc::without_gil([&] { return session->subscribe(key); }));
  return pc::make_object<PySubscriber>(std::move(declared));
}

pc::Ref alive(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  const auto v = pc::parse_args(args, kwargs, "alive", {"token_key"}, 1);
  std::string token_key = pc::str_arg(v[0], "token_key");
  auto session = self_of(self).handle();
  auto token = ok(pc::without_gil([&] { return session->alive(token_key); }));
  return pc::make_object<PyLivelinessToken>(std::move(token));
}

pc::Ref live_tokens(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  const auto v = pc::parse_args(args, kwargs, "live_tokens", {"pattern"}, 0);
  std::string pattern = v[0] == nullptr ? std::string("**/alive") : pc::str_arg(v[0], "pattern");
  auto session = self_of(self).handle();
  return pc::py_str_list(ok(blocking(session->live_tokens(std::move(pattern)))));
}

pc::Ref get(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  const auto v = pc::parse_args(args, kwargs, "get", {"key", "timeout_ms"}, 1);
  std::string key = pc::str_arg(v[0], "key");
  const std::uint64_t timeout_ms = v[1] == nullptr ? 5000 : pc::uint64_arg(v[1], "timeout_ms");
  // Milliseconds beyond the duration's range wait as long as it can say (about 292 million years).
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  const std::chrono::milliseconds timeout(static_cast<std::int64_t>(std::min(timeout_ms, kMaxMs)));
  auto session = self_of(self).handle();
  return sample_list(ok(blocking(session->get(std::move(key), timeout))));
}

pc::Ref close(PyObject* self) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  self_of(self).close();
  return pc::Ref::none();
}

PyGetSetDef properties[] = {
    pc::property<&org>("org"),
    pc::property<&prefix>("prefix"),
    pc::property<&org_id>("org_id"),
    pc::property<&quic_endpoint>("quic_endpoint"),
    pc::property<&tls_endpoint>("tls_endpoint"),
    pc::property<&udp_endpoint>("udp_endpoint"),
    pc::property<&wss_endpoint>("wss_endpoint"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    pc::method_noargs<&relay_rtt_us>("relay_rtt_us", "relay_rtt_us($self)\n--\n\n"),
    pc::method_noargs<&fabric_now_us>("fabric_now_us", "fabric_now_us($self)\n--\n\n"),
    pc::method_noargs<&fabric_synced>("fabric_synced", "fabric_synced($self)\n--\n\n"),
    pc::method<&put>("put",
                     "put($self, key, payload, priority=100, express=False, reliable=False)\n--\n\n"
                     "`put(key, payload, priority=100, express=False, reliable=False)`"),
    pc::method<&publisher>("publisher", "publisher($self, key, priority=100, express=False, reliable=False)\n--\n\n"),
    pc::method<&subscribe>("subscribe", "subscribe($self, key)\n--\n\n"),
    subscribe_callback_method(),
    pc::method<&alive>("alive", "alive($self, token_key)\n--\n\n"),
    pc::method<&live_tokens>("live_tokens", "live_tokens($self, pattern=\"**/alive\")\n--\n\n"),
    on_liveliness_method(),
    pc::method<&get>("get", "get($self, key, timeout_ms=5000)\n--\n\n"),
    state_store_method(),
    task_runner_method(),
    VELKO_PYTHON_CONTEXT_METHODS(PySession, close),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace detail::session

PyTypeObject* create_session_type() {
  return pc::Type<PySession>::create("velko._native.CoreSession", nullptr, detail::session::methods,
                                     detail::session::properties);
}

}  // namespace velko::python_core
