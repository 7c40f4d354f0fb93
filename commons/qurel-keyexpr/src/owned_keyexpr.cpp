// Canonical form and the owned key-expression types.
#include "chunks.hpp"

#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/keyexpr/owned_nonwild_keyexpr.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace qurel {
namespace {

using ke_detail::ChunkCursor;
using ke_detail::is_double_star;

// Appends `chunk` with every run of "$*" collapsed to one, and a chunk that is then exactly
// "$*" written as "*".
void append_canonical_chunk(std::string& out, std::string_view chunk) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < chunk.size();) {
    if (chunk.compare(i, 2, "$*") == 0) {
      const bool repeat = out.size() >= start + 2 && std::string_view(out).substr(out.size() - 2) == "$*";
      if (!repeat) out.append("$*");
      i += 2;
    } else {
      out.push_back(chunk[i]);
      ++i;
    }
  }
  if (std::string_view(out).substr(start) == "$*") out.replace(start, 2, "*");
}

}  // namespace

// A maximal run of chunks that are each "*" or "**" matches "at least (number of "*")
// chunks": it is written as that many "*" followed by one "**" when the run held any.
std::string canonicalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t written = 0;
  auto put = [&](std::string_view chunk) {
    if (written++ > 0) out.push_back('/');
    out.append(chunk);
  };
  std::size_t stars = 0;
  bool double_star = false;
  auto flush_wild_run = [&] {
    for (; stars > 0; --stars) put("*");
    if (double_star) put("**");
    double_star = false;
  };
  std::string chunk;
  for (ChunkCursor c(text); !c.done(); c.advance()) {
    chunk.clear();
    append_canonical_chunk(chunk, c.chunk());
    if (chunk == "*") {
      ++stars;
    } else if (is_double_star(chunk)) {
      double_star = true;
    } else {
      flush_wild_run();
      put(chunk);
    }
  }
  flush_wild_run();
  return out;
}

QResult<OwnedKeyExpr> OwnedKeyExpr::try_from(std::string text) {
  QTRY(keyexpr::try_from(text));
  return OwnedKeyExpr(std::make_shared<const std::string>(std::move(text)));
}

QResult<OwnedKeyExpr> OwnedKeyExpr::from_canonicalized(std::string_view text) {
  return try_from(canonicalize(text));
}

OwnedKeyExpr OwnedKeyExpr::from_boxed_str_unchecked(std::string text) {
  return OwnedKeyExpr(std::make_shared<const std::string>(std::move(text)));
}

OwnedKeyExpr::OwnedKeyExpr(keyexpr ke) : text_(std::make_shared<const std::string>(ke.as_str())) {}

OwnedKeyExpr::OwnedKeyExpr(const protocol::QurelIdProto& id)
    : text_(std::make_shared<const std::string>(id.to_string())) {}

QResult<OwnedNonWildKeyExpr> OwnedNonWildKeyExpr::try_from(std::string text) {
  OwnedKeyExpr inner = QTRY(OwnedKeyExpr::try_from(std::move(text)));
  if (inner.as_keyexpr().is_wild_impl()) {
    return std::unexpected(QError("nonwild_keyexpr can not contain any wild chunks"));
  }
  return OwnedNonWildKeyExpr(std::move(inner));
}

}  // namespace qurel
