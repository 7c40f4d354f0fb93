// Files the test programs hand to each other (ports, certificates).
// Thread safety: plain functions.
#pragma once

#include <optional>
#include <string>

namespace velko::core::test_support {

// Writes `text` to `path` through a temporary file renamed into place, so that a reader polling
// for the file never sees half of it. False when it cannot be written.
bool write_file_atomically(const std::string& path, const std::string& text);

// The whole content of `path`; nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace velko::core::test_support
