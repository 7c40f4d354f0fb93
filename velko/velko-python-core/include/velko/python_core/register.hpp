// The registration of the core classes and the two functions that open a core session, in
// the module's order: CoreSession, CorePublisher, CoreSubscriber, CoreCallbackSubscriber,
// CoreLivelinessToken, CoreStateStore, CoreTaskRunner, CoreSample, then open_core and
// open_core_mtls. Stops at the first failing row, with its Python exception set.
// Called once per import, with the interpreter lock held.
#pragma once

#include <velko/python_capi/python.hpp>

namespace velko::python_core {

// False with the Python exception set when a row failed.
bool register_core(PyObject* module);

}  // namespace velko::python_core
