// Files the test programs hand to each other (ports, certificates).
// Thread safety: plain functions.
#pragma once

#include <string>

namespace velko::core::test_support {

// Writes `text` to `path` through a temporary file renamed into place, so that a reader polling
// for the file never sees half of it. False when it cannot be written.
bool write_file_atomically(const std::string& path, const std::string& text);

}  // namespace velko::core::test_support
