// The copy-on-write cell of the universal transport's link table: a replaced value lives exactly
// as long as a read may hold it, and a read sees every update made before it began.
#include "unicast/universal/cow_cell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using qurel::transport::CowCell;
using Values = std::vector<int>;

std::shared_ptr<const Values> values(std::initializer_list<int> v) { return std::make_shared<const Values>(v); }

TEST(CowCell, AReplacedValueLivesUntilTheLastReadThatMayHoldItEnds) {
  CowCell<Values> cell(values({1}));
  const std::weak_ptr<const Values> first = cell.load();
  {
    const auto held = cell.read();
    EXPECT_EQ(cell.update([](const auto&) { return values({2}); }).get(), first.lock().get());
    EXPECT_FALSE(first.expired());  // kept for the read in flight
    EXPECT_EQ(*held, Values{1});
    EXPECT_EQ(*cell.read(), Values{2});  // a read begun after the update sees it
  }
  EXPECT_TRUE(first.expired());  // freed by the last read to leave

  // Without a read in flight the writer frees the value it replaced at once.
  const std::weak_ptr<const Values> second = cell.load();
  (void)cell.update([](const auto&) { return values({3}); });
  EXPECT_TRUE(second.expired());
  EXPECT_EQ(*cell.load(), Values{3});
}

TEST(CowCell, AnEditThatGivesNothingKeepsTheValue) {
  CowCell<Values> cell(values({1}));
  const auto before = cell.load();
  EXPECT_EQ(cell.update([](const std::shared_ptr<const Values>& now) {
    EXPECT_EQ(*now, Values{1});
    return std::shared_ptr<const Values>();
  }),
            nullptr);
  EXPECT_EQ(cell.load(), before);
  EXPECT_EQ(&*cell.read(), before.get());
}

// Readers on several threads while a writer replaces the value: every read sees a whole value
// (all its entries alike) no older than the last update finished before the read began, and
// none touches a freed one (the sanitizer's check).
TEST(CowCell, ReadsRacingUpdatesSeeWholeCurrentValues) {
  struct Entries {
    std::vector<std::shared_ptr<const std::int64_t>> items;
  };
  const auto make = [](std::int64_t version) {
    auto e = std::make_shared<Entries>();
    for (int i = 0; i < 4; ++i) e->items.push_back(std::make_shared<const std::int64_t>(version));
    return std::shared_ptr<const Entries>(std::move(e));
  };
  CowCell<Entries> cell(make(0));
  std::atomic<std::int64_t> finished{0};  // the last version whose update has returned
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::int64_t floor = finished.load();
        const auto read = cell.read();
        const std::int64_t version = *read->items[0];
        const bool whole = std::all_of(read->items.begin(), read->items.end(),
                                       [version](const auto& item) { return *item == version; });
        if (!whole || version < floor) faults.fetch_add(1);
      }
    });
  }
  for (std::int64_t v = 1; v <= 20'000; ++v) {
    (void)cell.update([&](const auto&) { return make(v); });
    finished.store(v);
  }
  stop.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(*cell.read()->items[0], 20'000);
}

}  // namespace
