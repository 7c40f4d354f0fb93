// Intersection and inclusion. Both run in O(n·m) steps with O(1) memory (no allocation, no
// recursion) on any bytes, so text received from a peer cannot make them crash or hang.
//
// Inside a chunk, "$*" is the only wildcard token (a whole chunk "*" is read as "$*"); every
// other byte is a literal. Across chunks, a whole chunk "**" is the only wildcard.
#include "chunks.hpp"

#include <qurel/keyexpr/keyexpr.hpp>

#include <cstddef>
#include <string_view>

namespace qurel {
namespace {

using ke_detail::ChunkCursor;
using ke_detail::is_double_star;
using ke_detail::ReverseChunkCursor;

constexpr std::string_view kSubStar = "$*";

bool star_at(std::string_view s, std::size_t i) noexcept {
  return i + 1 < s.size() && s[i] == '$' && s[i + 1] == '*';
}

std::string_view normalize_chunk(std::string_view chunk) noexcept { return chunk == "*" ? kSubStar : chunk; }

// Does pattern `p` match subject `s`? A "$*" of `p` matches any run of tokens of `s`; a "$*"
// of `s` is one opaque token that only a "$*" of `p` can absorb. With a subject free of
// "$*" this is plain matching; with one, it decides inclusion exactly (a "$*" of `s` stands
// for a run of characters `p` cannot name). Greedy with one backtrack point.
bool chunk_covers(std::string_view p, std::string_view s) noexcept {
  std::size_t pi = 0;
  std::size_t si = 0;
  std::size_t resume_p = std::string_view::npos;  // just after the last "$*" of p
  std::size_t resume_s = 0;                       // where that "$*" began absorbing
  while (si < s.size()) {
    if (star_at(p, pi)) {
      pi += 2;
      resume_p = pi;
      resume_s = si;
      continue;
    }
    if (pi < p.size() && !star_at(s, si) && p[pi] == s[si]) {
      ++pi;
      ++si;
      continue;
    }
    if (resume_p != std::string_view::npos) {
      resume_s += star_at(s, resume_s) ? 2 : 1;
      si = resume_s;
      pi = resume_p;
      continue;
    }
    return false;
  }
  while (star_at(p, pi)) pi += 2;
  return pi == p.size();
}

struct StarSpan {
  std::size_t first = std::string_view::npos;  // offset of the first "$*"
  std::size_t last_end = 0;                    // offset just after the last "$*"
};

StarSpan find_stars(std::string_view s) noexcept {
  StarSpan span;
  for (std::size_t i = 0; i < s.size();) {
    if (star_at(s, i)) {
      if (span.first == std::string_view::npos) span.first = i;
      i += 2;
      span.last_end = i;
    } else {
      ++i;
    }
  }
  return span;
}

// Pattern `p` against subject `s`, chunk by chunk: a "**" of `p` matches any run of chunks of
// `s`; a "**" of `s` is only absorbed by a "**" of `p`; other chunks pair up through `match`.
template <class ChunkMatch>
bool expr_covers(std::string_view p, std::string_view s, ChunkMatch match) noexcept {
  ChunkCursor pc(p);
  ChunkCursor sc(s);
  bool have_resume = false;
  ChunkCursor resume_p = pc;
  ChunkCursor resume_s = sc;
  while (!sc.done()) {
    if (!pc.done() && is_double_star(pc.chunk())) {
      pc.advance();
      have_resume = true;
      resume_p = pc;
      resume_s = sc;
      continue;
    }
    if (!pc.done() && !is_double_star(sc.chunk()) && match(pc.chunk(), sc.chunk())) {
      pc.advance();
      sc.advance();
      continue;
    }
    if (have_resume) {
      resume_s.advance();
      sc = resume_s;
      pc = resume_p;
      continue;
    }
    return false;
  }
  while (!pc.done() && is_double_star(pc.chunk())) pc.advance();
  return pc.done();
}

// Pairs up the chunks of `a` and `b` from the cursors' starting ends until either side
// reaches a "**"; false when a pair cannot intersect.
template <class Cursor>
bool outer_chunks_intersect(std::string_view a, std::string_view b) noexcept {
  Cursor ca(a);
  Cursor cb(b);
  while (!ca.done() && !cb.done() && !is_double_star(ca.chunk()) && !is_double_star(cb.chunk())) {
    if (!keyexpr::chunk_intersects(ca.chunk(), cb.chunk())) return false;
    ca.advance();
    cb.advance();
  }
  return true;
}

// With a "**" on both sides, chunks before the first "**" pair up from the front and chunks
// after the last "**" from the back; each side's "**" absorbs what the other needs between.
bool both_double_star_intersect(std::string_view a, std::string_view b) noexcept {
  return outer_chunks_intersect<ChunkCursor>(a, b) && outer_chunks_intersect<ReverseChunkCursor>(a, b);
}

}  // namespace

bool keyexpr::chunk_intersects(std::string_view a, std::string_view b) noexcept {
  a = normalize_chunk(a);
  b = normalize_chunk(b);
  const StarSpan sa = find_stars(a);
  const StarSpan sb = find_stars(b);
  const bool a_wild = sa.first != std::string_view::npos;
  const bool b_wild = sb.first != std::string_view::npos;
  if (!a_wild && !b_wild) return a == b;
  if (!b_wild) return chunk_covers(a, b);
  if (!a_wild) return chunk_covers(b, a);
  // Both wild: the literal heads must agree up to the shorter one, and so must the tails;
  // the stars of each side then absorb the rest of the other.
  const std::string_view head_a = a.substr(0, sa.first);
  const std::string_view head_b = b.substr(0, sb.first);
  const std::string_view tail_a = a.substr(sa.last_end);
  const std::string_view tail_b = b.substr(sb.last_end);
  const bool heads = head_a.size() <= head_b.size() ? head_b.starts_with(head_a) : head_a.starts_with(head_b);
  const bool tails = tail_a.size() <= tail_b.size() ? tail_b.ends_with(tail_a) : tail_a.ends_with(tail_b);
  return heads && tails;
}

bool keyexpr::chunk_includes(std::string_view a, std::string_view b) noexcept {
  return chunk_covers(normalize_chunk(a), normalize_chunk(b));
}

bool keyexpr::intersects(keyexpr other) const noexcept {
  const std::string_view a = text_;
  const std::string_view b = other.text_;
  if (a == b) return true;
  const bool a_ds = ke_detail::has_double_star(a);
  const bool b_ds = ke_detail::has_double_star(b);
  if (a_ds && b_ds) return both_double_star_intersect(a, b);
  if (b_ds) return expr_covers(b, a, chunk_intersects);
  return expr_covers(a, b, chunk_intersects);
}

bool keyexpr::includes(keyexpr other) const noexcept {
  if (text_ == other.text_) return true;
  return expr_covers(text_, other.text_, chunk_includes);
}

}  // namespace qurel
