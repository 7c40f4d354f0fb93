// Intersection and inclusion. Both run in O(n·m) steps with O(1) memory (no allocation, no
// recursion) on any bytes, so text received from a peer cannot make them crash or hang.
//
// Inside a chunk, "$*" is the only wildcard token (a whole chunk "*" is read as "$*"); every
// other byte is a literal. Across chunks, a whole chunk "**" is the only wildcard.
//
// Inclusion, a ⊇ b, is decided on one key of b, the hardest for a. It fills each "$*" of b,
// and each chunk that a "**" of b stands for, with characters a does not name: a chunk of a
// then matches a chunk of that key only when it includes the chunk of b it came from, and
// only a "*" of a matches a chunk that a "**" of b stands for. What remains is how many
// chunks each "**" of b stands for, and one choice is hardest for a, given where a's matching
// is when it meets that "**": none while a has only "*" chunks left before its next "**"
// (they must then take chunks of b that follow), else more chunks than a has (nothing of a
// spans them, and a must look further on). Matching that key, a's first run of chunks is
// pinned to the start, its last run to the end, and each run between two "**" goes to its
// earliest place, which is never worse for the runs after it.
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

// Whether `p` and `s`, where only `p` may hold "**", have a key in common: a "**" of `p`
// matches any run of chunks of `s`; other chunks pair up when they intersect.
bool one_double_star_intersect(std::string_view p, std::string_view s) noexcept {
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
    if (!pc.done() && !is_double_star(sc.chunk()) && keyexpr::chunk_intersects(pc.chunk(), sc.chunk())) {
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

// --- Inclusion helpers ---------------------------------------------------------------------

constexpr std::string_view kOneOrMore = "*/**";

bool is_star_chunk(std::string_view chunk) noexcept { return chunk == "*" || chunk == kSubStar; }

// Whether `text` has a chunk other than "**".
bool has_plain_chunk(std::string_view text) noexcept {
  for (ChunkCursor c(text); !c.done(); c.advance()) {
    if (!is_double_star(c.chunk())) return true;
  }
  return false;
}

// The chunks of the including expression between two "**" (or an end of it).
struct Run {
  ChunkCursor start;              // at the run's first chunk, if it has one
  std::size_t size = 0;           // chunks
  std::size_t leading_stars = 0;  // "*" chunks before the first other chunk (all: size)
  std::size_t last_plain = 0;     // chunks up to the last one that is not "*" (none: 0)
};

// Reads the run at `c` and leaves `c` at the "**" that ends it, or done.
Run read_run(ChunkCursor& c) noexcept {
  Run run{c};
  for (; !c.done() && !is_double_star(c.chunk()); c.advance()) {
    ++run.size;
    if (!is_star_chunk(c.chunk())) {
      run.last_plain = run.size;
    } else if (run.last_plain == 0) {
      ++run.leading_stars;
    }
  }
  return run;
}

// Whether the chunks from `c` on are "*" up to a "**".
bool only_stars_to_double_star(ChunkCursor c) noexcept {
  for (; !c.done(); c.advance()) {
    if (is_double_star(c.chunk())) return true;
    if (!is_star_chunk(c.chunk())) return false;
  }
  return false;
}

// Moves `bc` past `n` chunks other than "**", passing over "**" chunks (they stand for no
// chunk here). False when b ends first.
bool skip_plain_chunks(ChunkCursor& bc, std::size_t n) noexcept {
  for (; n > 0; --n) {
    while (!bc.done() && is_double_star(bc.chunk())) bc.advance();
    if (bc.done()) return false;
    bc.advance();
  }
  return true;
}

// The earliest place at or after `bc` where the `n` chunks from `core` include n consecutive
// chunks of b with no "**" among them; moves `bc` just past it. Each chunk of the run meets
// each chunk of b at most once.
bool find_block(ChunkCursor core, std::size_t n, ChunkCursor& bc) noexcept {
  for (ChunkCursor start = bc; !start.done(); start.advance()) {
    ChunkCursor p = core;
    ChunkCursor x = start;
    std::size_t matched = 0;
    for (; matched < n; ++matched, p.advance(), x.advance()) {
      if (x.done()) return false;  // fewer chunks left than the run needs
      if (is_double_star(x.chunk()) || !keyexpr::chunk_includes(p.chunk(), x.chunk())) break;
    }
    if (matched == n) {
      bc = x;
      return true;
    }
  }
  return false;
}

// Whether the last `n` chunks of `a` include the last `n` chunks of `b`, none of them "**",
// and those of b start at or after `bc`.
bool ends_with(std::string_view a, std::string_view b, std::size_t n, const ChunkCursor& bc) noexcept {
  ReverseChunkCursor ra(a);
  ReverseChunkCursor rb(b);
  std::size_t first = 0;
  for (; n > 0; --n, ra.advance(), rb.advance()) {
    if (rb.done() || is_double_star(rb.chunk()) || !keyexpr::chunk_includes(ra.chunk(), rb.chunk())) return false;
    first = rb.begin();
  }
  return !bc.done() && first >= bc.begin();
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
  if (b_ds) return one_double_star_intersect(b, a);
  return one_double_star_intersect(a, b);
}

bool keyexpr::includes(keyexpr other) const noexcept {
  if (text_ == other.text_) return true;
  // Keys have a chunk at least: "**" alone means "*/**".
  const std::string_view b = has_plain_chunk(other.text_) ? other.text_ : kOneOrMore;
  ChunkCursor ac(text_);
  ChunkCursor bc(b);

  // The first run is pinned to the start of b.
  for (; !ac.done() && !is_double_star(ac.chunk()); ac.advance()) {
    // A "**" of b stands for no chunk while only "*" chunks of this run are left before a
    // "**" of a, for more chunks than a has otherwise.
    for (; !bc.done() && is_double_star(bc.chunk()); bc.advance()) {
      if (!only_stars_to_double_star(ac)) return false;
    }
    if (bc.done() || !chunk_includes(ac.chunk(), bc.chunk())) return false;
    bc.advance();
  }
  if (ac.done()) return bc.done();

  while (!ac.done()) {
    ac.advance();  // past a "**" of a
    const Run run = read_run(ac);
    const bool last = ac.done();
    // Leading "*" chunks count with the previous run's trailing ones ("**/*" is "*/**").
    if (!skip_plain_chunks(bc, run.leading_stars)) return false;
    if (run.last_plain == 0) {
      if (last) return true;  // a ends with "**"
      continue;
    }
    if (last) return ends_with(text_, b, run.size - run.leading_stars, bc);
    ChunkCursor core = run.start;
    for (std::size_t j = 0; j < run.leading_stars; ++j) core.advance();
    if (!find_block(core, run.last_plain - run.leading_stars, bc)) return false;
    if (!skip_plain_chunks(bc, run.size - run.last_plain)) return false;
  }
  return true;
}

}  // namespace qurel
