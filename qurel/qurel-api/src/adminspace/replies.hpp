// How the admin space's handlers answer, private to the library: one reply on a key with a
// payload and an encoding; a reply that cannot be sent is logged ("Error sending AdminSpace
// reply: {}"), and the handler goes on.
// Thread safety: as Query's replies (any thread); call with no routing lock held, since the
// reply travels back through routing on the calling thread.
#pragma once

#include <qurel/api/bytes.hpp>
#include <qurel/api/encoding.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/queryable.hpp>

#include <string_view>

namespace qurel::adminspace {

inline const Encoding kJson{5};
inline const Encoding kTextPlain{4};

void send_reply(const Query& query, QResult<KeyExpr> key, QBytes payload, Encoding encoding);

}  // namespace qurel::adminspace
