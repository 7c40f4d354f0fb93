// PushBody: the body of a Push and of a Reply: a Put or a Del.
// Thread safety: a value type.
#pragma once

#include <qurel/protocol/del.hpp>
#include <qurel/protocol/put.hpp>

#include <variant>

namespace qurel::protocol {

using PushBody = std::variant<Put, Del>;

}  // namespace qurel::protocol
