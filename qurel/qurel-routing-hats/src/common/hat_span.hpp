// HatSpan: the strategies' logging of one operation: a span named after it with its
// informative arguments as fields, and on return an event with the single field "return" at
// the span's level. Both are built only when the level is enabled on the target, since route
// computations run on the data path under the tables read lock: a disabled span costs one
// level test.
//
//   static const log::Target kTarget{"qurel::net::routing::hat::broker"};
//   HatSpan span(kTarget, log::Level::debug);
//   if (span.on()) span.open("new_transport_unicast_face", {{"self", ...}, {"src", ...}});
//   ...
//   span.ret("()");
//
// Thread safety: a span belongs to its thread (log::Span).
#pragma once

#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string_view>

namespace qurel::net::routing::hat {

// Where broken invariants that do not stop the program are logged, at error level.
inline constexpr std::string_view kBugTarget = "qurel::bug";

class HatSpan {
 public:
  HatSpan(const log::Target& target, log::Level level) : target_(target), level_(level), on_(target.enabled(level)) {}

  bool on() const { return on_; }
  void open(std::string_view name, std::initializer_list<log::SpanField> fields) {
    if (on_) span_.emplace(name, fields);
  }
  // The closing event; `value` is formatted only when the level is enabled.
  template <class T>
  void ret(const T& value) const {
    if (on_) target_.write(level_, fmt::format("return={}", value));
  }

 private:
  const log::Target& target_;
  const log::Level level_;
  const bool on_;
  std::optional<log::Span> span_;
};

}  // namespace qurel::net::routing::hat
