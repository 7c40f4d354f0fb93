// The base of the fmt formatters of routing types with two text forms: "{}" gives the
// display form, "{:?}" the debug form. A formatter derives from it and writes
// `debug ? x.debug_string() : x.to_string()`.
#pragma once

#include <fmt/format.h>

namespace qurel::net::routing {

struct DisplayOrDebugFormatter {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }
};

}  // namespace qurel::net::routing
