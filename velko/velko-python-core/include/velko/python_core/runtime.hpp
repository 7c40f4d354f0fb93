// The shared runtime of the core classes: one multi-thread runtime with two workers named
// "velko-core-py", built by the first call that needs it (concurrent first calls build it
// once) and never destroyed (joining its threads at interpreter exit would end the process).
// A failed build leaves the slot empty for the next call to try again.
// Thread safety: any thread, with or without the interpreter lock.
#pragma once

namespace velko::rt {
class Runtime;
}

namespace velko::python_core {

// Errors: throws std::runtime_error "building the core runtime failed: {cause}".
rt::Runtime& runtime();
// The runtime when it was built; null before.
rt::Runtime* runtime_if_built();

}  // namespace velko::python_core
