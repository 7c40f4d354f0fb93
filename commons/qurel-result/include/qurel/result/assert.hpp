// QUREL_ASSERT(cond, "invariant"): a broken internal invariant logs the invariant at error
// level and aborts the process. Never assert on anything an outside peer controls: bad
// input is an error value.
#pragma once

#include <source_location>
#include <string_view>

namespace qurel::detail {

[[noreturn]] void assert_failed(std::string_view invariant, std::string_view condition,
                                std::source_location where);

}  // namespace qurel::detail

#define QUREL_ASSERT(cond, invariant)                                                      \
  do {                                                                                     \
    if (!(cond)) [[unlikely]] {                                                            \
      ::qurel::detail::assert_failed((invariant), #cond, ::std::source_location::current()); \
    }                                                                                      \
  } while (false)
