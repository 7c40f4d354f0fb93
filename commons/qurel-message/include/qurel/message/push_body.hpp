// PushBody: the body of a Push and of a Reply: a Put or a Del.
// Thread safety: a value type.
#pragma once

#include <qurel/message/del.hpp>
#include <qurel/message/put.hpp>

#include <variant>

namespace qurel::message {

using PushBody = std::variant<Put, Del>;

}  // namespace qurel::message
