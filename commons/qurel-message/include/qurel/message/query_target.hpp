// QueryTarget: which queryables a query asks to answer (BestMatching 0, All 1, AllComplete 2).
// ConsolidationMode: how replies are consolidated (Auto 0, None 1, Monotonic 2, Latest 3).
// Both travel in a Request: the target as an extension, the mode in the query body.
// Thread safety: plain value types.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qurel::message {

enum class QueryTarget : std::uint8_t { BestMatching = 0, All = 1, AllComplete = 2 };
enum class ConsolidationMode : std::uint8_t { Auto = 0, None = 1, Monotonic = 2, Latest = 3 };

inline constexpr QueryTarget kDefaultQueryTarget = QueryTarget::BestMatching;
inline constexpr ConsolidationMode kDefaultConsolidation = ConsolidationMode::Auto;

// The value of a wire code; nothing for a code no value has.
constexpr std::optional<QueryTarget> query_target_from_u64(std::uint64_t v) {
  if (v > static_cast<std::uint8_t>(QueryTarget::AllComplete)) return std::nullopt;
  return static_cast<QueryTarget>(v);
}
constexpr std::optional<ConsolidationMode> consolidation_from_u64(std::uint64_t v) {
  if (v > static_cast<std::uint8_t>(ConsolidationMode::Latest)) return std::nullopt;
  return static_cast<ConsolidationMode>(v);
}

std::string_view query_target_name(QueryTarget t);
std::string_view consolidation_name(ConsolidationMode m);

}  // namespace qurel::message

template <>
struct fmt::formatter<qurel::message::QueryTarget> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::message::QueryTarget t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::message::query_target_name(t), ctx);
  }
};

template <>
struct fmt::formatter<qurel::message::ConsolidationMode> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::message::ConsolidationMode m, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::message::consolidation_name(m), ctx);
  }
};
