// GilRelease and GilAcquire: scoped release of the interpreter lock by a thread that holds it
// (around a wait, so that other Python threads run), and scoped acquisition by a thread that
// may not hold it (a drain thread calling into Python). Neither may be copied or moved.
#pragma once

#include <velko/python_capi/python.hpp>

namespace velko::python_capi {

class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs `work` with the interpreter lock released and returns its value; the lock is held
// again when it returns or throws. `work` must not touch anything of the interpreter: the
// caller copies what it needs before.
template <class F>
decltype(auto) without_gil(F&& work) {
  GilRelease release;
  return work();
}

}  // namespace velko::python_capi
