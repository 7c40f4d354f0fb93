// The child's side of ChildProcess: what a helper program does first, so that it never
// outlives the test that started it, reads the configuration file it was given, and how it
// reads command lines and prints event lines.
// Thread safety: die_with_parent() is called while the program has one thread; say() may be
// called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::test_support {

// Asks for SIGKILL at the parent's death (it also ends a stopped child). False when the
// parent died before the request took effect: the program should end at once.
bool die_with_parent();

// The whole text of the file at `path`; nothing with the reason in `error` when it cannot
// be read.
std::optional<std::string> read_file(const std::string& path, std::string& error);

// Writes `line` and a newline to stdout, flushed, under a lock: lines printed from several
// threads never interleave.
void say(std::string_view line);

// The words of `line`, split at white space.
std::vector<std::string> words_of(std::string_view line);

// The name of the calling thread ("?" when it cannot be read).
std::string thread_name();

}  // namespace qurel::test_support
