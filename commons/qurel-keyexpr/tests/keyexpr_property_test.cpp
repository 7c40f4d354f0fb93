// Cross-checks intersection and inclusion against an exact, slow reference over many random
// expressions, and checks that every operation is total on arbitrary bytes.
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qurel {
namespace {

// --- Reference semantics, decided exactly with automata ------------------------------------
//
// A key is a list of non-empty chunks. Chunk level: a chunk pattern is a list of tokens, each a
// literal character or "$*"; characters that no pattern names all behave alike, so the
// alphabet is the characters named plus one fresh character. Every possible chunk falls in
// one class by the set of patterns it matches; running all pattern automata together over
// the alphabet finds every class that holds at least one chunk. Expression level: each
// expression is an automaton over those classes ("**" loops on any class), and inclusion and
// intersection are decided by a breadth-first search over pairs of state sets. Nothing
// bounds the length of keys or chunks, and the search yields the shortest witness.

using Mask = std::uint64_t;
constexpr int kAnyRun = -1;     // the token "$*"
constexpr int kFreshChar = 256; // any character no pattern names
constexpr int kDoubleStar = -1; // an expression chunk "**"

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = text.find('/', begin);
    out.emplace_back(text.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin));
    if (slash == std::string_view::npos) return out;
    begin = slash + 1;
  }
}

std::vector<int> chunk_tokens(std::string_view chunk) {
  if (chunk == "*") return {kAnyRun};
  std::vector<int> tokens;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (chunk.compare(i, 2, "$*") == 0) {
      tokens.push_back(kAnyRun);
      ++i;
    } else {
      tokens.push_back(static_cast<unsigned char>(chunk[i]));
    }
  }
  return tokens;
}

// A pattern's state set: bit i set when tokens [0, i) can have read the input so far.
Mask chunk_close(const std::vector<int>& tokens, Mask s) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if ((s >> i & 1) != 0 && tokens[i] == kAnyRun) s |= Mask{1} << (i + 1);
  }
  return s;
}

Mask chunk_step(const std::vector<int>& tokens, Mask s, int c) {
  Mask next = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if ((s >> i & 1) == 0) continue;
    if (tokens[i] == kAnyRun) next |= Mask{1} << i;
    if (tokens[i] == c) next |= Mask{1} << (i + 1);
  }
  return chunk_close(tokens, next);
}

class Reference {
 public:
  Reference(std::string_view a, std::string_view b) : a_(expression(a)), b_(expression(b)) { find_classes(); }

  // The fewest chunks of a key that `b` matches and `a` does not; nothing when a includes b.
  std::optional<int> non_inclusion_witness() const {
    return search([](Mask sa, Mask sb, Mask fa, Mask fb) { return (sb & fb) != 0 && (sa & fa) == 0; },
                  /*need_a=*/false);
  }
  // The fewest chunks of a key that both match; nothing when they have no key in common.
  std::optional<int> intersection_witness() const {
    return search([](Mask sa, Mask sb, Mask fa, Mask fb) { return (sa & fa) != 0 && (sb & fb) != 0; },
                  /*need_a=*/true);
  }

 private:
  std::vector<int> expression(std::string_view text) {
    std::vector<int> chunks;
    for (const std::string& c : split(text)) {
      if (c == "**") {
        chunks.push_back(kDoubleStar);
        continue;
      }
      auto found = std::find(patterns_.begin(), patterns_.end(), chunk_tokens(c));
      if (found == patterns_.end()) found = patterns_.insert(patterns_.end(), chunk_tokens(c));
      chunks.push_back(static_cast<int>(found - patterns_.begin()));
    }
    return chunks;
  }

  void find_classes() {
    std::set<int> alphabet = {kFreshChar};
    for (const auto& p : patterns_) {
      for (int t : p) {
        if (t != kAnyRun) alphabet.insert(t);
      }
    }
    using Tuple = std::vector<Mask>;
    Tuple start;
    for (const auto& p : patterns_) start.push_back(chunk_close(p, 1));
    std::set<Tuple> seen = {start};
    std::vector<Tuple> todo = {start};
    std::set<Mask> classes;
    while (!todo.empty()) {
      const Tuple at = todo.back();
      todo.pop_back();
      for (int c : alphabet) {
        Tuple next;
        Mask matched = 0;
        for (std::size_t p = 0; p < patterns_.size(); ++p) {
          next.push_back(chunk_step(patterns_[p], at[p], c));
          if ((next.back() >> patterns_[p].size() & 1) != 0) matched |= Mask{1} << p;
        }
        classes.insert(matched);  // the chunk read so far is not empty
        if (seen.insert(next).second) todo.push_back(next);
      }
    }
    classes_.assign(classes.begin(), classes.end());
  }

  static Mask close(const std::vector<int>& e, Mask s) {
    for (std::size_t i = 0; i < e.size(); ++i) {
      if ((s >> i & 1) != 0 && e[i] == kDoubleStar) s |= Mask{1} << (i + 1);
    }
    return s;
  }

  static Mask step(const std::vector<int>& e, Mask s, Mask chunk_class) {
    Mask next = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
      if ((s >> i & 1) == 0) continue;
      if (e[i] == kDoubleStar) {
        next |= Mask{1} << i;
      } else if ((chunk_class >> e[i] & 1) != 0) {
        next |= Mask{1} << (i + 1);
      }
    }
    return close(e, next);
  }

  template <class Found>
  std::optional<int> search(Found found, bool need_a) const {
    const Mask fa = Mask{1} << a_.size();
    const Mask fb = Mask{1} << b_.size();
    std::set<std::pair<Mask, Mask>> seen;
    std::vector<std::pair<Mask, Mask>> level = {{close(a_, 1), close(b_, 1)}};
    for (int length = 1; !level.empty(); ++length) {
      std::vector<std::pair<Mask, Mask>> next_level;
      for (const auto& [sa, sb] : level) {
        for (Mask k : classes_) {
          const Mask na = step(a_, sa, k);
          const Mask nb = step(b_, sb, k);
          if (nb == 0 || (need_a && na == 0)) continue;
          if (found(na, nb, fa, fb)) return length;
          if (seen.insert({na, nb}).second) next_level.emplace_back(na, nb);
        }
      }
      level = std::move(next_level);
    }
    return std::nullopt;
  }

  std::vector<std::vector<int>> patterns_;  // distinct chunk patterns other than "**"
  std::vector<int> a_;                      // per chunk: a pattern index, or kDoubleStar
  std::vector<int> b_;
  std::vector<Mask> classes_;  // per class: bit p when pattern p matches its chunks
};

const std::vector<std::string>& chunk_shapes() {
  static const std::vector<std::string> shapes = {"a",    "b",    "ab",    "ba",   "*",    "**",  "**",
                                                  "**",   "$*",   "a$*",   "$*a",  "a$*b", "$*b$*",
                                                  "b$*a", "aa$*", "$*ab"};
  return shapes;
}

std::string join_canonical(const std::vector<std::string>& chunks) {
  std::string text;
  for (const auto& c : chunks) text += (text.empty() ? "" : "/") + c;
  return canonicalize(text.empty() ? "a" : text);
}

// A random valid expression of up to seven chunks over the chunk shapes that matter; "**"
// is frequent, so that expressions nest several of them.
std::string random_expr(std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> len(1, 7);
  std::uniform_int_distribution<std::size_t> pick(0, chunk_shapes().size() - 1);
  std::vector<std::string> chunks(len(rng));
  for (auto& c : chunks) c = chunk_shapes()[pick(rng)];
  return join_canonical(chunks);
}

// A random expression close to `a`, often one that `a` includes: each chunk is kept,
// narrowed ("**" into zero to three random chunks, "*" into any other shape), or replaced by
// any shape, which may widen it.
std::string random_neighbour(std::string_view a, std::mt19937& rng) {
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::size_t> pick(0, chunk_shapes().size() - 1);
  std::uniform_int_distribution<int> upto3(0, 3);
  std::vector<std::string> chunks;
  for (const std::string& c : split(a)) {
    const int roll = percent(rng);
    if (roll < 45) {
      chunks.push_back(c);
    } else if (roll < 85 && c == "**") {
      for (int i = upto3(rng); i > 0; --i) chunks.push_back(chunk_shapes()[pick(rng)]);
    } else if (roll < 85 && c == "*") {
      std::string shape = chunk_shapes()[pick(rng)];
      chunks.push_back(shape == "**" ? "a" : shape);
    } else if (roll < 85) {
      chunks.push_back(c);
    } else {
      chunks.push_back(chunk_shapes()[pick(rng)]);
    }
  }
  return join_canonical(chunks);
}

// A key matched by `expr`, wildcards filled at random.
std::string random_key_of(std::string_view expr, std::mt19937& rng) {
  std::uniform_int_distribution<int> small(0, 2);
  // `s` and up to two letters more.
  auto filler = [&](std::string s = {}) {
    for (int i = small(rng); i > 0; --i) s += "abz"[small(rng)];
    return s;
  };
  std::vector<std::string> chunks;
  for (const std::string& c : split(expr)) {
    if (c == "**") {
      for (int i = small(rng); i > 0; --i) chunks.push_back(filler("z"));
    } else if (c == "*") {
      chunks.push_back(filler("b"));
    } else {
      std::string lit;
      for (std::size_t i = 0; i < c.size(); ++i) {
        if (c.compare(i, 2, "$*") == 0) {
          lit += filler();
          ++i;
        } else {
          lit += c[i];
        }
      }
      chunks.push_back(lit.empty() ? "z" : lit);
    }
  }
  if (chunks.empty()) chunks.push_back("zz");
  std::string key;
  for (const auto& c : chunks) key += (key.empty() ? "" : "/") + c;
  return key;
}

std::size_t double_stars(std::string_view text) {
  std::size_t n = 0;
  for (const std::string& c : split(text)) n += c == "**" ? 1 : 0;
  return n;
}

TEST(KeyExprProperties, AgreeWithExactReferenceOnRandomExpressions) {
  std::mt19937 rng(20261214);
  const keyexpr all = keyexpr::from_str_unchecked("**");
  int intersecting = 0;
  int including = 0;
  int nested_inclusions = 0;  // both sides hold two "**" or more, and inclusion holds
  int long_witnesses = 0;     // the shortest key that the including side lacks has 5+ chunks
  // Checks x ⊇ y against the reference, and that its keys agree.
  auto check_includes = [&](const std::string& sx, const std::string& sy) {
    const keyexpr x = keyexpr::from_str_unchecked(sx);
    const std::optional<int> missing = Reference(sx, sy).non_inclusion_witness();
    const bool incl = x.includes(keyexpr::from_str_unchecked(sy));
    EXPECT_EQ(incl, !missing.has_value()) << sx << " ⊇ " << sy << ": shortest key missing has "
                                          << missing.value_or(0) << " chunks";
    if (incl) {
      EXPECT_TRUE(x.intersects(keyexpr::from_str_unchecked(sy))) << sx << " ∩ " << sy;
      // Inclusion means every key of y is a key of x.
      for (int k = 0; k < 3; ++k) {
        const std::string key = random_key_of(sy, rng);
        EXPECT_TRUE(x.includes(keyexpr::from_str_unchecked(key))) << sx << " ⊇ key " << key;
      }
    }
    including += incl ? 1 : 0;
    nested_inclusions += incl && double_stars(sx) >= 2 && double_stars(sy) >= 2 ? 1 : 0;
    long_witnesses += missing.value_or(0) >= 5 ? 1 : 0;
  };
  for (int round = 0; round < 5000; ++round) {
    const std::string sa = random_expr(rng);
    // Unrelated pairs rarely include one another: two pairs in three are neighbours.
    const std::string sb = round % 3 == 0 ? random_expr(rng) : random_neighbour(sa, rng);
    auto pa = keyexpr::try_from(sa);
    auto pb = keyexpr::try_from(sb);
    ASSERT_TRUE(pa.has_value()) << pa.error();
    ASSERT_TRUE(pb.has_value()) << pb.error();
    const keyexpr a = *pa;
    const keyexpr b = *pb;

    const bool inter = a.intersects(b);
    ASSERT_EQ(inter, Reference(sa, sb).intersection_witness().has_value()) << sa << " ∩ " << sb;
    ASSERT_EQ(inter, b.intersects(a)) << sa << " ∩ " << sb;
    intersecting += inter ? 1 : 0;
    check_includes(sa, sb);
    check_includes(sb, sa);
    ASSERT_TRUE(all.includes(a)) << sa;
    // The same text at another address takes the chunk-wise path, not the byte-equal one.
    const std::string copy = sa;
    ASSERT_TRUE(a.includes(keyexpr::from_str_unchecked(copy))) << sa;
    ASSERT_TRUE(a.intersects(keyexpr::from_str_unchecked(copy))) << sa;
    if (HasFailure()) return;
  }
  // The generator must exercise both answers of both tests, nested "**" on both sides, and
  // missing keys too long for a reference that stops at four chunks.
  EXPECT_GT(intersecting, 500);
  EXPECT_LT(intersecting, 4500);
  EXPECT_GT(including, 1000);
  EXPECT_LT(including, 9000);
  EXPECT_GT(nested_inclusions, 50);
  EXPECT_GT(long_witnesses, 100);
}

TEST(KeyExprProperties, EveryOperationIsTotalOnArbitraryBytes) {
  std::mt19937 rng(7);
  const std::string alphabet("ab/*$#?\0\xff", 9);
  std::uniform_int_distribution<std::size_t> len(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  auto random_bytes = [&] {
    std::string s(len(rng), ' ');
    for (char& c : s) c = alphabet[pick(rng)];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    // Separate heap blocks, so the sanitizer catches a read past either end.
    const std::string sa = random_bytes();
    const std::string sb = random_bytes();
    const keyexpr a = keyexpr::from_str_unchecked(sa);
    const keyexpr b = keyexpr::from_str_unchecked(sb);
    SCOPED_TRACE(fmt::format("a={:?} b={:?}", sa, sb));
    ASSERT_EQ(a.intersects(b), b.intersects(a));
    if (a.includes(b)) {
      ASSERT_TRUE(a.intersects(b));
    }
    (void)a.is_wild_impl();
    if (auto p = a.get_nonwild_prefix()) {
      ASSERT_TRUE(sa.starts_with(p->as_str()));
    }
    if (auto rest = a.strip_nonwild_prefix(b)) {
      ASSERT_TRUE(sa.ends_with(rest->as_str()));
    }
    for (keyexpr rest : a.strip_prefix(b)) ASSERT_TRUE(sa.ends_with(rest.as_str()));
    const std::string canon = canonicalize(sa);
    ASSERT_EQ(canonicalize(canon), canon);
    if (check_keyexpr(sa) == std::nullopt) {
      ASSERT_EQ(canon, sa) << "accepted, yet not in canonical form";
      ASSERT_TRUE(a.includes(a));
    }
  }
}

}  // namespace
}  // namespace qurel
