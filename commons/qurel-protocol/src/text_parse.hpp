// Small text helpers shared by the value types' text forms. Integers are read by
// parse_integer (qurel/protocol/parse_integer.hpp).
#pragma once

#include <string_view>

namespace qurel::protocol::detail {

// The sixteen lower-case hex digits, indexed by value.
std::string_view hex_digits();

}  // namespace qurel::protocol::detail
