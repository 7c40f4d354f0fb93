#include "blocking.hpp"

namespace velko::python_core {

void refuse_on_runtime_thread() {
  rt::Runtime* shared = runtime_if_built();
  if (shared != nullptr && rt::current() == shared) {
    python_capi::raise(PyExc_RuntimeError, "blocking call from a core runtime worker thread would deadlock");
  }
}

}  // namespace velko::python_core
