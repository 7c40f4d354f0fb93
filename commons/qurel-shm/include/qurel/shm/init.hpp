// init(): creates the six process-wide shared-memory globals at once, in this order: CLEANUP,
// GLOBAL_CLIENT_STORAGE, GLOBAL_METADATA_STORAGE (with its first metadata segment),
// GLOBAL_METADATA_SUBSCRIPTION, GLOBAL_CONFIRMATOR and GLOBAL_VALIDATOR (with their threads).
// They are then finalised at normal exit in the reverse order: the watchdogs first, the
// clean-up registry last. Without it each global appears at its first use.
// The node's runtime builder calls it when the shared-memory mode is "init". It may run any
// number of times, and after any first use: a global that exists is left as it is.
// Thread safety: may be called from any thread; it takes one global's lock at a time.
#pragma once

#include <qurel/result/result.hpp>

namespace qurel::shm {

// Errors: the first global that could not be created (the first metadata segment, say, or any
// global once the process is past its exit clean-up); the globals after it are not created.
QResult<void> init();

}  // namespace qurel::shm
