// Counts every operator new of the program that links allocation_counter.cpp (which replaces
// the global operator new and delete). For tests and benchmarks that prove a path never
// allocates. Thread safety: the count is atomic.
#pragma once

#include <cstddef>

namespace qurel::testing {

std::size_t allocation_count() noexcept;

}  // namespace qurel::testing
