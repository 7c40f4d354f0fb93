// A queryable's record in the session's table. Private to the library.
#pragma once

#include <qurel/api/key_expr.hpp>
#include <qurel/net/routing/locality.hpp>

#include <fmt/format.h>

#include <cstdint>

namespace qurel {

struct QueryableState {
  std::uint32_t id = 0;
  KeyExpr key_expr;
  // It holds every value under its key expression.
  bool complete = false;
  net::Locality origin = net::Locality::Any;
};

}  // namespace qurel

template <>
struct fmt::formatter<qurel::QueryableState> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::QueryableState& s, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "Queryable {{ id: {}, key_expr: {:?}, complete: {} }}", s.id, s.key_expr.as_str(),
                          s.complete);
  }
};
