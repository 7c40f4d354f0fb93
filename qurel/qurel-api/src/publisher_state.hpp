// A publisher's record in the session's table, and its bookkeeping. Private to the library.
#pragma once

#include <qurel/api/key_expr.hpp>
#include <qurel/api/publisher.hpp>

#include <fmt/format.h>

#include <cstdint>

namespace qurel {

struct PublisherState {
  std::uint32_t id = 0;
  // The id of the interest this publisher is covered by (its own, or an earlier publisher's
  // of the same key or aggregate).
  std::uint32_t remote_id = 0;
  KeyExpr key_expr;
  Locality destination = Locality::Any;
};

// Records a publisher and, unless its destination is SessionLocal or an earlier publisher
// covers its key, opens an interest in the key's declarations. Errors: SessionClosedError.
QResult<std::uint32_t> declare_publisher_inner(const WeakSession& session, const KeyExpr& key_expr,
                                               Locality destination);

// Removes a publisher, ending its interest when it was the last to use it. A closed session:
// success, nothing done. Errors: "Unable to find publisher".
QResult<void> undeclare_publisher_inner(const WeakSession& session, std::uint32_t id);

}  // namespace qurel

template <>
struct fmt::formatter<qurel::PublisherState> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::PublisherState& s, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "PublisherState{{ id: {}, remote_id: {}, key_expr: {}, destination: {} }}", s.id,
                          s.remote_id, s.key_expr, s.destination);
  }
};
