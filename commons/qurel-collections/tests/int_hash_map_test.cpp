#include <qurel/collections/int_hash_map.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace qurel::collections {
namespace {

// The map's contents in key order, whatever its mode.
template <class K, class V>
std::map<K, V> contents(const IntHashMap<K, V>& map) {
  std::map<K, V> out;
  for (auto [key, value] : map) out.emplace(key, value);
  return out;
}

TEST(IntHashMap, SwitchesToHashMapOnlyWhenKeysBecomeSparse) {
  struct Case {
    const char* name;
    std::uint16_t present;  // keys 0 .. present-1 are stored first
    std::uint16_t key;
    bool dense_after;
  };
  const Case cases[] = {
      {"16 after 11 entries: 44 < 48, sparse", 11, 16, false},
      {"16 after 12 entries: 48 is not < 48, dense", 12, 16, true},
      {"15 is never enough to switch", 0, 15, true},
      {"a key inside the vector never switches", 12, 5, true},
      {"far key on an empty map", 0, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntHashMap<std::uint16_t, std::string> map;
    std::map<std::uint16_t, std::string> want;
    for (std::uint16_t k = 0; k < c.present; ++k) {
      map.insert(k, std::to_string(k));
      want[k] = std::to_string(k);
    }
    ASSERT_TRUE(map.is_dense());
    map.insert(c.key, "new");
    want[c.key] = "new";
    EXPECT_EQ(map.is_dense(), c.dense_after);
    EXPECT_EQ(contents(map), want);
    EXPECT_EQ(map.size(), want.size());
  }
}

TEST(IntHashMap, InsertGetRemoveBehaveAlikeInBothModes) {
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse" : "dense");
    IntHashMap<std::uint32_t, int> map;
    if (sparse) map.insert(5000, -1);
    ASSERT_EQ(map.is_dense(), !sparse);
    EXPECT_EQ(map.insert(3, 30), std::nullopt);
    EXPECT_EQ(map.insert(3, 31), 30);  // replaces, returns the old value
    EXPECT_EQ(*map.get(3), 31);
    EXPECT_EQ(map.get(4), nullptr);
    EXPECT_EQ(map.get(70000), nullptr);
    int made = 0;
    EXPECT_EQ(map.get_or_insert_with(3, [&] { return ++made; }), 31);
    EXPECT_EQ(map.get_or_insert_with(7, [&] { return ++made; }), 1);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(map.remove(3), 31);
    EXPECT_EQ(map.remove(3), std::nullopt);
    EXPECT_EQ(map.remove(99), std::nullopt);
    EXPECT_FALSE(map.contains(3));
    EXPECT_EQ(map.size(), sparse ? 2U : 1U);
    int sum = 0;
    for (auto [key, value] : map) sum += value += 10;  // values are mutable through iteration
    EXPECT_EQ(*map.get(7), 11);
    EXPECT_EQ(sum, sparse ? 20 : 11);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(map.is_dense());
    EXPECT_EQ(map.begin(), map.end());
  }
}

TEST(IntHashMap, UsedAsASetReportsWhetherTheKeyWasPresent) {
  IntHashMap<std::size_t, std::monostate> set;
  EXPECT_FALSE(set.insert(2, {}).has_value());
  EXPECT_TRUE(set.insert(2, {}).has_value());
  EXPECT_FALSE(set.insert(4000, {}).has_value());
  EXPECT_TRUE(set.insert(2, {}).has_value());  // still seen after the switch
  EXPECT_FALSE(set.is_dense());
}

TEST(IntHashMap, HoldsMoveOnlyValuesAcrossTheSwitch) {
  IntHashMap<std::uint16_t, std::unique_ptr<int>> map;
  map.insert(1, std::make_unique<int>(1));
  map.insert(200, std::make_unique<int>(200));
  ASSERT_FALSE(map.is_dense());
  EXPECT_EQ(**map.get(1), 1);
  EXPECT_EQ(**map.remove(200), 200);
}

}  // namespace
}  // namespace qurel::collections
