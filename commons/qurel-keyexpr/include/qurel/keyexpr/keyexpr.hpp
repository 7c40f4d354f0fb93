// keyexpr: a borrowed key expression. Chunks are separated by "/"; a whole chunk "*" stands
// for exactly one chunk, a whole chunk "**" for zero or more chunks, and "$*" inside a chunk
// for any run of characters. Borrows its text and never rewrites it.
// Thread safety: a value type (a view); share it freely while the viewed text lives.
#pragma once

#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qurel {

class OwnedKeyExpr;

// Which rule a refused key expression broke. The QError message is
// "Invalid Key Expr `<text>`: " followed by refusal_text(reason).
enum class KeyExprRefusal : std::uint8_t {
  EmptyChunk,             // "", "/a", "a/", "a//b"
  ForbiddenChar,          // "#" or "?"
  StarNotAfterSlashOrDollar,  // "a*", "a/b*c", "***"
  StarNotFollowedBySlash,     // "*a", "**a", "*$*"
  DollarWithoutStar,      // "a$", "a$b"
  DollarAfterDollarStar,  // "a$*$*"
  DoubleStarTwice,        // "a/**/**"
  DoubleStarBeforeStar,   // "**/*"
  LoneSubStar,            // "$*", "a/$*": a whole chunk "$*" is written "*"
};

std::string_view refusal_text(KeyExprRefusal reason);

// The typed kind of a validation QError (error.is<InvalidKeyExpr>()).
struct InvalidKeyExpr {
  KeyExprRefusal reason;
};

class keyexpr {
 public:
  // Validates `text` (canonical form required: every text that canonicalize() would change is
  // refused) and borrows it: the result is valid as long as the storage behind `text`.
  // Errors: InvalidKeyExpr naming the broken rule; the caller refuses the input (it is never
  // rewritten).
  static QResult<keyexpr> try_from(std::string_view text);

  // Borrows `text` without validating it. Every operation below is total on such text (any
  // bytes: no crash, no unbounded loop, no out-of-bounds read), though its answers only mean
  // something for valid key expressions.
  static constexpr keyexpr from_str_unchecked(std::string_view text) noexcept { return keyexpr(text); }

  constexpr std::string_view as_str() const noexcept { return text_; }
  constexpr std::size_t size() const noexcept { return text_.size(); }

  // True when at least one key matches both. Never allocates.
  bool intersects(keyexpr other) const noexcept;
  // True when every key matched by `other` is matched by this one; exact for valid key
  // expressions, "**" of either side included (so "*/**" includes "**"). O(n·m) steps for
  // texts of n and m bytes, constant memory: no allocation, no recursion, no exponential case.
  bool includes(keyexpr other) const noexcept;
  // True when the expression holds a wildcard chunk or "$*".
  bool is_wild_impl() const noexcept;

  // The leading chunks before the first chunk holding a wildcard (the whole expression when
  // it has none); nothing when the first chunk holds one. Borrows this expression's text.
  std::optional<keyexpr> get_nonwild_prefix() const noexcept;

  // What is left of this expression after the chunks that match `prefix` (a wildcard-free
  // expression), without the separating "/". A "*" or "$*" chunk here may match a prefix
  // chunk; a "**" chunk absorbs the rest of the prefix and the result starts at it. Nothing
  // when this expression cannot begin with `prefix` or nothing is left. Borrows this text.
  std::optional<keyexpr> strip_nonwild_prefix(keyexpr prefix) const noexcept;

  // The remainders after each leading part of this expression that intersects `prefix`, in
  // order of where they start: after a chunk boundary, or at a "**" chunk whose inclusive
  // leading part intersects `prefix`. Each remainder appears once. Borrows this text.
  std::vector<keyexpr> strip_prefix(keyexpr prefix) const;

  // This expression, "/", then `other`, put in canonical form (owned_keyexpr.hpp).
  OwnedKeyExpr div(keyexpr other) const;

  // Chunk-level tests (chunks without "/"; a whole "*" is one chunk of anything; "**" is
  // handled by the expression-level tests, not here).
  static bool chunk_intersects(std::string_view a, std::string_view b) noexcept;
  static bool chunk_includes(std::string_view a, std::string_view b) noexcept;

  friend constexpr bool operator==(keyexpr a, keyexpr b) noexcept { return a.text_ == b.text_; }
  friend constexpr auto operator<=>(keyexpr a, keyexpr b) noexcept { return a.text_ <=> b.text_; }

 private:
  constexpr explicit keyexpr(std::string_view text) noexcept : text_(text) {}

  std::string_view text_;
};

// The refusal for `text` if it is not a valid key expression in canonical form.
std::optional<KeyExprRefusal> check_keyexpr(std::string_view text) noexcept;

}  // namespace qurel

template <>
struct std::hash<qurel::keyexpr> {
  std::size_t operator()(qurel::keyexpr ke) const noexcept { return std::hash<std::string_view>{}(ke.as_str()); }
};

// Display and debug forms: the text.
template <>
struct fmt::formatter<qurel::keyexpr> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::keyexpr ke, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(ke.as_str(), ctx);
  }
};
