// What the module's test hooks reach (built into the module only with the tests): a gate that
// holds every close of a publisher or subscriber, without the interpreter lock, before it
// undeclares, so that a test can call into the object while the close holds it.
// Thread safety: any thread.
#pragma once

namespace velko::python_core::test_hooks {

// While held, closes wait at the gate; releasing it lets them on.
void hold_undeclare(bool held);
// Whether a close is waiting at the gate now.
bool undeclare_waiting();

}  // namespace velko::python_core::test_hooks
