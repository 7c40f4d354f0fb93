#include "text_parse.hpp"

namespace qurel::protocol::detail {

std::string_view hex_digits() { return "0123456789abcdef"; }

}  // namespace qurel::protocol::detail
