// Cross-checks intersection and inclusion against slow, obviously-correct references over
// many random expressions, and checks that every operation is total on arbitrary bytes.
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace qurel {
namespace {

// --- Reference semantics, by brute force over a small alphabet ------------------------------

// Does chunk pattern `p` ("$*" any run; a whole "*" any chunk) match the literal chunk `s`?
bool ref_chunk_match(std::string_view p, std::string_view s) {
  if (p == "*") return !s.empty();
  if (p.empty()) return s.empty();
  if (p.starts_with("$*")) {
    for (std::size_t k = 0; k <= s.size(); ++k) {
      if (ref_chunk_match(p.substr(2), s.substr(k))) return true;
    }
    return false;
  }
  return !s.empty() && p[0] == s[0] && ref_chunk_match(p.substr(1), s.substr(1));
}

// Every non-empty string over {a, b, z} of up to five characters. Expressions below only use
// "a" and "b" literally, so "z" stands for any character they cannot name.
const std::vector<std::string>& sample_chunks() {
  static const std::vector<std::string> chunks = [] {
    std::vector<std::string> out;
    std::vector<std::string> layer = {""};
    for (int len = 1; len <= 5; ++len) {
      std::vector<std::string> next;
      for (const auto& s : layer) {
        for (char c : {'a', 'b', 'z'}) next.push_back(s + c);
      }
      out.insert(out.end(), next.begin(), next.end());
      layer = std::move(next);
    }
    return out;
  }();
  return chunks;
}

bool ref_chunk_intersects(std::string_view a, std::string_view b) {
  for (const auto& s : sample_chunks()) {
    if (ref_chunk_match(a, s) && ref_chunk_match(b, s)) return true;
  }
  return false;
}

bool ref_chunk_includes(std::string_view a, std::string_view b) {
  for (const auto& s : sample_chunks()) {
    if (ref_chunk_match(b, s) && !ref_chunk_match(a, s)) return false;
  }
  return true;
}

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

// Memoised dynamic programme over chunk positions: a plain restatement of the semantics.
class RefExpr {
 public:
  RefExpr(std::string_view a, std::string_view b) : a_(split(a)), b_(split(b)) {}

  bool intersects() { return memo(0, 0, 'i'); }
  bool includes() { return memo(0, 0, 'c'); }

 private:
  bool ds(const std::vector<std::string>& v, std::size_t i) const { return i < v.size() && v[i] == "**"; }

  bool memo(std::size_t i, std::size_t j, char mode) {
    const auto key = std::tuple(i, j, mode);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    const bool r = mode == 'i' ? inter(i, j) : incl(i, j);
    memo_[key] = r;
    return r;
  }

  bool inter(std::size_t i, std::size_t j) {
    if (i == a_.size() && j == b_.size()) return true;
    if (ds(a_, i) && (memo(i + 1, j, 'i') || (j < b_.size() && memo(i, j + 1, 'i')))) return true;
    if (ds(b_, j) && (memo(i, j + 1, 'i') || (i < a_.size() && memo(i + 1, j, 'i')))) return true;
    if (i < a_.size() && j < b_.size() && !ds(a_, i) && !ds(b_, j)) {
      return ref_chunk_intersects(a_[i], b_[j]) && memo(i + 1, j + 1, 'i');
    }
    return false;
  }

  // a covers b, with a "**" of b only covered by a "**" of a.
  bool incl(std::size_t i, std::size_t j) {
    if (i == a_.size()) return j == b_.size();
    if (ds(a_, i)) return memo(i + 1, j, 'c') || (j < b_.size() && memo(i, j + 1, 'c'));
    return j < b_.size() && !ds(b_, j) && ref_chunk_includes(a_[i], b_[j]) && memo(i + 1, j + 1, 'c');
  }

  std::vector<std::string> a_;
  std::vector<std::string> b_;
  std::map<std::tuple<std::size_t, std::size_t, char>, bool> memo_;
};

// A random valid expression over the chunk shapes that matter.
std::string random_expr(std::mt19937& rng) {
  static const std::vector<std::string> shapes = {"a", "b", "ab", "ba", "*", "**", "$*", "a$*", "$*a", "a$*b",
                                                  "$*b$*", "b$*a", "aa$*", "$*ab"};
  std::uniform_int_distribution<std::size_t> len(1, 4);
  std::uniform_int_distribution<std::size_t> pick(0, shapes.size() - 1);
  std::string text;
  const std::size_t n = len(rng);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += '/';
    text += shapes[pick(rng)];
  }
  return canonicalize(text);
}

// A key matched by `expr`, wildcards filled at random.
std::string random_key_of(std::string_view expr, std::mt19937& rng) {
  std::uniform_int_distribution<int> small(0, 2);
  auto filler = [&] {
    std::string s;
    for (int i = small(rng); i > 0; --i) s += "abz"[small(rng)];
    return s;
  };
  std::vector<std::string> chunks;
  for (const std::string& c : split(expr)) {
    if (c == "**") {
      for (int i = small(rng); i > 0; --i) chunks.push_back("z" + filler());
    } else if (c == "*") {
      chunks.push_back("b" + filler());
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

TEST(KeyExprProperties, AgreeWithReferenceOnRandomExpressions) {
  std::mt19937 rng(20261214);
  const keyexpr all = keyexpr::from_str_unchecked("**");
  int intersecting = 0;
  int including = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string sa = random_expr(rng);
    const std::string sb = random_expr(rng);
    auto pa = keyexpr::try_from(sa);
    auto pb = keyexpr::try_from(sb);
    ASSERT_TRUE(pa.has_value()) << pa.error();
    ASSERT_TRUE(pb.has_value()) << pb.error();
    const keyexpr a = *pa;
    const keyexpr b = *pb;
    SCOPED_TRACE(fmt::format("a={} b={}", sa, sb));

    const bool inter = a.intersects(b);
    const bool incl = a.includes(b);
    RefExpr ref(sa, sb);
    ASSERT_EQ(inter, ref.intersects());
    ASSERT_EQ(incl, ref.includes());
    ASSERT_EQ(inter, b.intersects(a));
    if (incl) {
      ASSERT_TRUE(inter);
    }
    ASSERT_TRUE(all.includes(a));
    // The same text at another address takes the chunk-wise path, not the byte-equal one.
    const std::string copy = sa;
    ASSERT_TRUE(a.includes(keyexpr::from_str_unchecked(copy)));
    ASSERT_TRUE(a.intersects(keyexpr::from_str_unchecked(copy)));
    // Inclusion means every key of b is a key of a.
    if (incl) {
      for (int k = 0; k < 8; ++k) {
        const std::string key = random_key_of(sb, rng);
        ASSERT_TRUE(RefExpr(sa, key).includes()) << "key " << key;
      }
    }
    intersecting += inter ? 1 : 0;
    including += incl ? 1 : 0;
  }
  // The generator must exercise both answers of both tests.
  EXPECT_GT(intersecting, 300);
  EXPECT_LT(intersecting, 2700);
  EXPECT_GT(including, 100);
  EXPECT_LT(including, 2900);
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
      ASSERT_TRUE(a.includes(a));
    }
  }
}

}  // namespace
}  // namespace qurel
