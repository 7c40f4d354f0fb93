// The child's side of ChildProcess: what a helper program does first, so that it never
// outlives the test that started it, and reads the configuration file it was given.
// Thread safety: die_with_parent() is called while the program has one thread.
#pragma once

#include <optional>
#include <string>

namespace qurel::test_support {

// Asks for SIGKILL at the parent's death (it also ends a stopped child). False when the
// parent died before the request took effect: the program should end at once.
bool die_with_parent();

// The whole text of the file at `path`; nothing with the reason in `error` when it cannot
// be read.
std::optional<std::string> read_file(const std::string& path, std::string& error);

}  // namespace qurel::test_support
