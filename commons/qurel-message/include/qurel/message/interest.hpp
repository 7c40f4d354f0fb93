// Interest: a face's interest in declarations: its id (chosen by the sender), the mode, the
// kinds of declarations it wants (InterestOptions), an optional wire expression restricting
// it (absent: every key; always absent in a Final interest), QoS byte, optional timestamp and
// routing context.
// Thread safety: value types.
#pragma once

#include <qurel/message/node_id_type.hpp>
#include <qurel/message/qos_type.hpp>
#include <qurel/message/wire_expr.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qurel::message {

using InterestId = std::uint32_t;

// Final ends an earlier interest of the same id; Current asks for the declarations that exist
// now; Future for those to come; CurrentFuture for both.
enum class InterestMode : std::uint8_t { Final = 0, Current = 1, Future = 2, CurrentFuture = 3 };

// "Final", "Current", "Future" or "CurrentFuture".
std::string_view interest_mode_name(InterestMode m);

// The declaration kinds an interest covers: K key expressions 0x01, S subscribers 0x02,
// Q queryables 0x04, T tokens 0x08, A aggregate 0x80. The bits 0x10 to 0x40 of the wire byte
// belong to the codec and are never held here, so two interests compare on the five flags.
class InterestOptions {
 public:
  static constexpr std::uint8_t kKeyExprs = 0x01;
  static constexpr std::uint8_t kSubscribers = 0x02;
  static constexpr std::uint8_t kQueryables = 0x04;
  static constexpr std::uint8_t kTokens = 0x08;
  static constexpr std::uint8_t kAggregate = 0x80;
  static constexpr std::uint8_t kMask = kKeyExprs | kSubscribers | kQueryables | kTokens | kAggregate;

  constexpr InterestOptions() = default;
  // Keeps only the five option bits of `byte`.
  constexpr explicit InterestOptions(std::uint8_t byte) : byte_(static_cast<std::uint8_t>(byte & kMask)) {}

  static constexpr InterestOptions keyexprs() { return InterestOptions(kKeyExprs); }
  static constexpr InterestOptions subscribers() { return InterestOptions(kSubscribers); }
  static constexpr InterestOptions queryables() { return InterestOptions(kQueryables); }
  static constexpr InterestOptions tokens() { return InterestOptions(kTokens); }
  static constexpr InterestOptions aggregate() { return InterestOptions(kAggregate); }
  static constexpr InterestOptions all() { return InterestOptions(kKeyExprs | kSubscribers | kQueryables | kTokens); }

  constexpr std::uint8_t as_u8() const { return byte_; }
  constexpr bool keyexprs_set() const { return (byte_ & kKeyExprs) != 0; }
  constexpr bool subscribers_set() const { return (byte_ & kSubscribers) != 0; }
  constexpr bool queryables_set() const { return (byte_ & kQueryables) != 0; }
  constexpr bool tokens_set() const { return (byte_ & kTokens) != 0; }
  constexpr bool aggregate_set() const { return (byte_ & kAggregate) != 0; }

  friend constexpr InterestOptions operator|(InterestOptions a, InterestOptions b) {
    return InterestOptions(static_cast<std::uint8_t>(a.byte_ | b.byte_));
  }
  friend constexpr bool operator==(InterestOptions, InterestOptions) = default;

  // Debug form "K:Y S:N Q:N T:Y A:N".
  std::string debug_string() const;
  // Display form: the letters of the options set, in the order K S Q T A ("KT"; "" for none).
  std::string display_string() const;

 private:
  std::uint8_t byte_ = 0;
};

struct Interest {
  InterestId id = 0;
  InterestMode mode = InterestMode::Final;
  InterestOptions options;
  std::optional<WireExpr> wire_expr;
  QoSType ext_qos;
  std::optional<protocol::Timestamp> ext_tstamp;
  NodeIdType ext_nodeid;

  friend bool operator==(const Interest&, const Interest&) = default;
};

}  // namespace qurel::message

template <>
struct fmt::formatter<qurel::message::InterestMode> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::message::InterestMode m, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::message::interest_mode_name(m), ctx);
  }
};

// "{}" gives the display form ("KT"), "{:?}" the debug form ("K:Y S:N Q:N T:Y A:N").
template <>
struct fmt::formatter<qurel::message::InterestOptions> {
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }
  template <class FormatContext>
  auto format(qurel::message::InterestOptions o, FormatContext& ctx) const {
    const std::string text = debug ? o.debug_string() : o.display_string();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
