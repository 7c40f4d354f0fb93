// One-time initialisation of GStreamer for the whole process.
// The first call initialises (and scans the plug-in registry, which takes seconds under the
// sanitizers); every later call returns the first call's result, an error included.
// Thread safety: any thread; concurrent first calls wait for the one that initialises.
#pragma once

#include <qurel/result/result.hpp>

namespace velko::gst {

// Errors: GStreamer's own message when it cannot initialise (no display or plug-in path, say);
// callers put their context in front ("initialize GStreamer: {}"). Nothing else of this library
// works after a failure.
qurel::QResult<void> init();

}  // namespace velko::gst
