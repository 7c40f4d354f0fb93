#include <qurel/collections/single_or_box_hash_set.hpp>
#include <qurel/collections/single_or_vec.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::collections {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Like a routing child: equal and hashed by its chunk, carrying other data.
struct Child {
  std::string chunk;
  int payload = 0;
};
struct ChunkOf {
  std::string_view operator()(const Child& c) const { return c.chunk; }
  std::string_view operator()(std::string_view s) const { return s; }
};
struct ChildHash {
  using is_transparent = void;
  template <class K>
  std::size_t operator()(const K& k) const {
    return std::hash<std::string_view>{}(ChunkOf{}(k));
  }
};
struct ChildEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return ChunkOf{}(a) == ChunkOf{}(b);
  }
};
using Children = SingleOrBoxHashSet<Child, ChildHash, ChildEq>;

std::vector<std::string> chunks(const Children& set) {
  std::vector<std::string> out;
  for (const Child& c : set) out.push_back(c.chunk);
  return out;
}

TEST(SingleOrBoxHashSet, MovesBetweenEmptyInlineAndBoxedForms) {
  Children set;
  EXPECT_TRUE(set.empty());
  EXPECT_THAT(chunks(set), IsEmpty());
  set.insert({"a", 1});
  EXPECT_FALSE(set.is_boxed());
  EXPECT_THAT(chunks(set), ElementsAre("a"));
  set.insert({"b", 2});
  set.insert({"c", 3});
  EXPECT_TRUE(set.is_boxed());
  EXPECT_THAT(chunks(set), UnorderedElementsAre("a", "b", "c"));
  EXPECT_EQ(set.remove(std::string_view("b"))->payload, 2);
  EXPECT_TRUE(set.is_boxed());
  EXPECT_EQ(set.remove(std::string_view("a"))->payload, 1);
  EXPECT_FALSE(set.is_boxed());  // one element left: back inline
  EXPECT_THAT(chunks(set), ElementsAre("c"));
  EXPECT_EQ(set.remove(std::string_view("zz")), std::nullopt);
  EXPECT_EQ(set.remove(std::string_view("c"))->payload, 3);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.remove(std::string_view("c")), std::nullopt);
}

TEST(SingleOrBoxHashSet, InsertReplacesAnEqualElementInEitherForm) {
  for (int extra : {0, 3}) {
    SCOPED_TRACE(extra);
    Children set;
    for (int i = 0; i < extra; ++i) set.insert({std::string("x").append(std::to_string(i)), i});
    set.insert({"a", 1});
    auto replaced = set.insert({"a", 2});
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->payload, 1);
    EXPECT_EQ(set.size(), static_cast<std::size_t>(extra + 1));
    const Child* found = set.get(std::string_view("a"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->payload, 2);
    EXPECT_EQ(set.get(std::string_view("b")), nullptr);
  }
}

TEST(SingleOrBoxHashSet, DrainTakesEverythingAndLeavesItEmpty) {
  SingleOrBoxHashSet<std::shared_ptr<int>> set;
  auto one = std::make_shared<int>(1);
  set.insert(one);
  set.insert(std::make_shared<int>(2));
  auto drained = set.drain();
  EXPECT_EQ(drained.size(), 2U);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.begin(), set.end());
  set.insert(one);
  EXPECT_FALSE(set.is_boxed());
  EXPECT_EQ(set.drain().size(), 1U);
}

TEST(SingleOrVec, KeepsTheFirstElementInline) {
  SingleOrVec<std::string> callbacks;
  callbacks.emplace_back("first");
  const auto* inline_begin = reinterpret_cast<const char*>(&callbacks);
  const auto* data = reinterpret_cast<const char*>(callbacks.data());
  EXPECT_TRUE(data >= inline_begin && data < inline_begin + sizeof(callbacks));
  callbacks.emplace_back("second");
  EXPECT_THAT(callbacks, ElementsAre("first", "second"));
}

}  // namespace
}  // namespace qurel::collections
