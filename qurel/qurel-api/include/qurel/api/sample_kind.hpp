// SampleKind: whether a sample (or a transport or link event) is a Put or a Delete.
// Debug form: "Put" or "Delete".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace qurel {

enum class SampleKind : std::uint8_t { Put = 0, Delete = 1 };

std::string_view sample_kind_name(SampleKind kind);

}  // namespace qurel

template <>
struct fmt::formatter<qurel::SampleKind> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::SampleKind kind, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::sample_kind_name(kind), ctx);
  }
};
