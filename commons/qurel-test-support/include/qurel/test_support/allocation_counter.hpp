// Counts every operator new of the program that links qurel-alloc-counter (whose object
// replaces the global operator new and delete). For tests and benchmarks that prove a path
// never allocates. Thread safety: the count is atomic.
#pragma once

#include <cstddef>

namespace qurel::test_support {

std::size_t allocation_count() noexcept;

}  // namespace qurel::test_support
