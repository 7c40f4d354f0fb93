// PriorityRange: an inclusive range [start, end] of priorities, start <= end. Its text form
// is "{start}-{end}" with the priority numbers ("1-7"), as in the "prio" endpoint metadata.
// Thread safety: a plain value type.
#pragma once

#include <qurel/protocol/priority.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <string_view>

namespace qurel::protocol {

class PriorityRange {
 public:
  // Error when start > end (the range would hold no priority).
  static QResult<PriorityRange> make(Priority start, Priority end);

  // Two priority numbers joined by "-". Errors name the text: a missing "-", a part that is
  // not a priority number 0-7, or start > end.
  static QResult<PriorityRange> from_str(std::string_view text);

  Priority start() const { return start_; }
  Priority end() const { return end_; }
  bool contains(Priority p) const { return start_ <= p && p <= end_; }

  friend bool operator==(const PriorityRange&, const PriorityRange&) = default;

 private:
  PriorityRange(Priority start, Priority end) : start_(start), end_(end) {}

  Priority start_;
  Priority end_;
};

}  // namespace qurel::protocol

template <>
struct fmt::formatter<qurel::protocol::PriorityRange> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::protocol::PriorityRange& r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        fmt::format("{}-{}", static_cast<unsigned>(r.start()), static_cast<unsigned>(r.end())), ctx);
  }
};
