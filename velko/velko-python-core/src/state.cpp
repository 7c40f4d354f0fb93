// CoreStateStore and CoreTaskRunner, and the CoreSession methods that make them.
#include "blocking.hpp"
#include "errors.hpp"
#include "objects.hpp"

#include <velko/python_capi/args.hpp>
#include <velko/python_capi/gil.hpp>
#include <velko/python_capi/object.hpp>

#include <span>

namespace velko::python_core {

namespace pc = python_capi;

PyStateStore::PyStateStore(core::StateStore store)
    : inner(std::make_shared<const core::StateStore>(std::move(store))) {}
PyStateStore::~PyStateStore() { release_later(std::move(inner)); }

PyTaskRunner::PyTaskRunner(core::TaskRunner runner)
    : inner(std::make_shared<const core::TaskRunner>(std::move(runner))) {}
PyTaskRunner::~PyTaskRunner() { release_later(std::move(inner)); }

namespace detail::state {

pc::Ref state_store(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  const auto v = pc::parse_args(args, kwargs, "state_store", {"robot"}, 1);
  std::string robot = pc::str_arg(v[0], "robot");
  auto session = pc::value<PySession>(self).handle();
  return pc::make_object<PyStateStore>(ok(blocking(core::StateStore::declare(*session, std::move(robot)))));
}

pc::Ref task_runner(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PySession>(self));
  const auto v = pc::parse_args(args, kwargs, "task_runner", {"robot"}, 1);
  std::string robot = pc::str_arg(v[0], "robot");
  auto session = pc::value<PySession>(self).handle();
  return pc::make_object<PyTaskRunner>(ok(blocking(core::TaskRunner::create(*session, std::move(robot)))));
}

std::shared_ptr<const core::StateStore> store_of(PyObject* self) { return pc::value<PyStateStore>(self).inner; }
std::shared_ptr<const core::TaskRunner> runner_of(PyObject* self) { return pc::value<PyTaskRunner>(self).inner; }

pc::Ref store_set(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PyStateStore>(self));
  const auto v = pc::parse_args(args, kwargs, "set", {"key", "payload"}, 2);
  std::string key = pc::str_arg(v[0], "key");
  std::string payload = pc::bytes_arg(v[1], "payload");
  auto store = store_of(self);
  ok(pc::without_gil([&] {
    return store->set_bytes(key, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  }));
  return pc::Ref::none();
}

pc::Ref store_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PyStateStore>(self));
  const auto v = pc::parse_args(args, kwargs, "get", {"key"}, 1);
  const auto value = store_of(self)->get(pc::str_arg(v[0], "key"));
  return value ? pc::py_bytes(*value) : pc::Ref::none();
}

pc::Ref store_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PyStateStore>(self));
  const auto v = pc::parse_args(args, kwargs, "delete", {"key"}, 1);
  std::string key = pc::str_arg(v[0], "key");
  auto store = store_of(self);
  ok(pc::without_gil([&] { return store->delete_(key); }));
  return pc::Ref::none();
}

pc::Ref store_robot(PyObject* self) {
  pc::BorrowFlag::Shared access(pc::flag<PyStateStore>(self));
  return pc::py_str(store_of(self)->robot());
}

// Each item a tuple of exactly two str.
std::vector<std::pair<std::string, std::string>> subtasks_arg(PyObject* value) {
  // The list extractor's checks first (a str refused), then the items' shape.
  if (PyUnicode_Check(value)) pc::str_list_arg(value, "subtasks");
  if (!PySequence_Check(value)) pc::raise_conversion("subtasks", value, "sequence");
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) throw pc::PythonError{};
  std::vector<std::pair<std::string, std::string>> out;
  for (Py_ssize_t i = 0; i < size; ++i) {
    pc::Ref item = pc::checked(PySequence_GetItem(value, i));
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
      pc::raise_conversion("subtasks", item.get(), "tuple of two str");
    }
    out.emplace_back(pc::str_arg(PyTuple_GetItem(item.get(), 0), "subtasks"),
                     pc::str_arg(PyTuple_GetItem(item.get(), 1), "subtasks"));
  }
  return out;
}

pc::Ref runner_select(PyObject* self, PyObject* args, PyObject* kwargs) {
  pc::BorrowFlag::Shared access(pc::flag<PyTaskRunner>(self));
  const auto v = pc::parse_args(args, kwargs, "select", {"task_set_id", "name", "subtasks"}, 3);
  std::string task_set_id = pc::str_arg(v[0], "task_set_id");
  std::string name = pc::str_arg(v[1], "name");
  auto subtasks = subtasks_arg(v[2]);
  auto runner = runner_of(self);
  ok(pc::without_gil([&] { return runner->select(std::move(task_set_id), std::move(name), std::move(subtasks)); }));
  return pc::Ref::none();
}

pc::Ref runner_advance(PyObject* self) {
  pc::BorrowFlag::Shared access(pc::flag<PyTaskRunner>(self));
  auto runner = runner_of(self);
  ok(pc::without_gil([&] { return runner->advance(); }));
  return pc::Ref::none();
}

pc::Ref runner_reset(PyObject* self) {
  pc::BorrowFlag::Shared access(pc::flag<PyTaskRunner>(self));
  auto runner = runner_of(self);
  ok(pc::without_gil([&] { return runner->reset(); }));
  return pc::Ref::none();
}

PyMethodDef store_methods[] = {
    pc::method<&store_set>("set",
                           "set($self, key, payload)\n--\n\n"
                           "`set(key, payload)` — cache the bytes and publish the change to live\n"
                           "subscribers. Payload is opaque bytes (callers pass JSON)."),
    pc::method<&store_get>("get",
                           "get($self, key)\n--\n\n"
                           "`get(key) -> bytes | None` — local read of the latest cached value."),
    pc::method<&store_delete>("delete",
                              "delete($self, key)\n--\n\n"
                              "`delete(key)` — drop the key and publish a delete to subscribers."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef store_properties[] = {
    pc::property<&store_robot>("robot"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef runner_methods[] = {
    pc::method<&runner_select>("select",
                               "select($self, task_set_id, name, subtasks)\n--\n\n"
                               "`select(task_set_id, name, subtasks)` — `subtasks` is a list of\n"
                               "`(id, name)` pairs. Loads the set and parks at idle."),
    pc::method_noargs<&runner_advance>("advance", "advance($self)\n--\n\n`advance()` — one pedal press."),
    pc::method_noargs<&runner_reset>("reset",
                                     "reset($self)\n--\n\n`reset()` — return to idle without counting a rep."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace detail::state

PyMethodDef state_store_method() {
  return pc::method<&detail::state::state_store>(
      "state_store",
      "state_store($self, robot)\n--\n\n"
      "`state_store(robot) -> CoreStateStore` — declare a robot-owned, retained,\n"
      "pollable key/value store on `velko/{org}/{robot}/state/**`.");
}

PyMethodDef task_runner_method() {
  return pc::method<&detail::state::task_runner>(
      "task_runner",
      "task_runner($self, robot)\n--\n\n"
      "`task_runner(robot) -> CoreTaskRunner` — a robot-owned, timed, looping\n"
      "task run (ordered subtasks, idle between reps) published on\n"
      "`state/task_run`.");
}

PyTypeObject* create_state_store_type() {
  return pc::Type<PyStateStore>::create("velko._native.CoreStateStore", nullptr, detail::state::store_methods,
                                        detail::state::store_properties);
}

PyTypeObject* create_task_runner_type() {
  return pc::Type<PyTaskRunner>::create("velko._native.CoreTaskRunner", nullptr, detail::state::runner_methods,
                                        nullptr);
}

}  // namespace velko::python_core
