// Validation and the prefix operations of borrowed key expressions.
#include "chunks.hpp"

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <fmt/format.h>

#include <cstring>
#include <string>

namespace qurel {
namespace {

using ke_detail::ChunkCursor;
using ke_detail::is_double_star;

// Checks one chunk that is neither "*" nor "**".
std::optional<KeyExprRefusal> check_chunk(std::string_view chunk) noexcept {
  if (chunk.empty()) return KeyExprRefusal::EmptyChunk;
  if (chunk[0] == '*') {
    // "*" or "**" must be the whole chunk; a third star is a star after a star.
    const std::size_t lead = chunk.size() > 1 && chunk[1] == '*' ? 2 : 1;
    if (lead < chunk.size() && chunk[lead] == '*') return KeyExprRefusal::StarNotAfterSlashOrDollar;
    return KeyExprRefusal::StarNotFollowedBySlash;
  }
  bool after_sub_star = false;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    switch (c) {
      case '#':
      case '?':
        return KeyExprRefusal::ForbiddenChar;
      case '*':
        return KeyExprRefusal::StarNotAfterSlashOrDollar;
      case '$':
        if (after_sub_star) return KeyExprRefusal::DollarAfterDollarStar;
        if (i + 1 >= chunk.size() || chunk[i + 1] != '*') return KeyExprRefusal::DollarWithoutStar;
        ++i;
        after_sub_star = true;
        continue;
      default:
        break;
    }
    after_sub_star = false;
  }
  return std::nullopt;
}

}  // namespace

std::string_view refusal_text(KeyExprRefusal reason) {
  switch (reason) {
    case KeyExprRefusal::EmptyChunk:
      return "empty chunks are forbidden, as well as leading and trailing slashes";
    case KeyExprRefusal::ForbiddenChar:
      return "`#` and `?` are forbidden characters";
    case KeyExprRefusal::StarNotAfterSlashOrDollar:
      return "`*` may only be preceded by `/` or `$`";
    case KeyExprRefusal::StarNotFollowedBySlash:
      return "`*` may only be followed by `/`";
    case KeyExprRefusal::DollarWithoutStar:
      return "`$` is only allowed in `$*`";
    case KeyExprRefusal::DollarAfterDollarStar:
      return "`$` is not allowed after `$*`";
    case KeyExprRefusal::DoubleStarTwice:
      return "`**/**` must be replaced by `**` to reach canon-form";
    case KeyExprRefusal::DoubleStarBeforeStar:
      return "`**/*` must be replaced by `*/**` to reach canon-form";
    case KeyExprRefusal::LoneSubStar:
      return "a chunk of `$*` alone must be replaced by `*` to reach canon-form";
  }
  return "invalid key expression";
}

std::optional<KeyExprRefusal> check_keyexpr(std::string_view text) noexcept {
  bool previous_double_star = false;
  for (ChunkCursor c(text); !c.done(); c.advance()) {
    const std::string_view chunk = c.chunk();
    if (chunk == "$*") return KeyExprRefusal::LoneSubStar;
    if (chunk == "*") {
      if (previous_double_star) return KeyExprRefusal::DoubleStarBeforeStar;
    } else if (is_double_star(chunk)) {
      if (previous_double_star) return KeyExprRefusal::DoubleStarTwice;
    } else if (auto refusal = check_chunk(chunk)) {
      return refusal;
    }
    previous_double_star = is_double_star(chunk);
  }
  return std::nullopt;
}

QResult<keyexpr> keyexpr::try_from(std::string_view text) {
  if (auto refusal = check_keyexpr(text)) {
    return std::unexpected(QError::of(InvalidKeyExpr{*refusal},
                                      fmt::format("Invalid Key Expr `{}`: {}", text, refusal_text(*refusal))));
  }
  return keyexpr(text);
}

bool keyexpr::is_wild_impl() const noexcept { return text_.find('*') != std::string_view::npos; }

std::optional<keyexpr> keyexpr::get_nonwild_prefix() const noexcept {
  std::size_t end = 0;
  for (ChunkCursor c(text_); !c.done(); c.advance()) {
    if (c.chunk().find('*') != std::string_view::npos) break;
    end = c.end();
  }
  if (end == 0) return std::nullopt;
  return keyexpr(text_.substr(0, end));
}

std::optional<keyexpr> keyexpr::strip_nonwild_prefix(keyexpr prefix) const noexcept {
  ChunkCursor pc(prefix.text_);
  ChunkCursor ec(text_);
  for (; !pc.done(); pc.advance(), ec.advance()) {
    if (ec.done()) return std::nullopt;
    if (is_double_star(ec.chunk())) return keyexpr(text_.substr(ec.begin()));
    if (!chunk_intersects(ec.chunk(), pc.chunk())) return std::nullopt;
  }
  if (ec.done()) return std::nullopt;
  return keyexpr(text_.substr(ec.begin()));
}

std::vector<keyexpr> keyexpr::strip_prefix(keyexpr prefix) const {
  std::vector<keyexpr> remainders;
  for (ChunkCursor c(text_); !c.done(); c.advance()) {
    const std::size_t start = c.begin();
    // Split at the boundary before this chunk: the leading part is everything before it.
    const bool at_boundary = start > 0 && keyexpr(text_.substr(0, start - 1)).intersects(prefix);
    // A "**" both ends the leading part and starts the remainder.
    const bool at_double_star =
        !at_boundary && is_double_star(c.chunk()) && keyexpr(text_.substr(0, c.end())).intersects(prefix);
    if (at_boundary || at_double_star) remainders.push_back(keyexpr(text_.substr(start)));
  }
  return remainders;
}

OwnedKeyExpr keyexpr::div(keyexpr other) const {
  std::string joined;
  joined.reserve(text_.size() + 1 + other.text_.size());
  joined.append(text_).push_back('/');
  joined.append(other.text_);
  return OwnedKeyExpr::from_boxed_str_unchecked(canonicalize(joined));
}

}  // namespace qurel
