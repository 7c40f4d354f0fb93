// Admission of incoming links: the table's limit, each source's share of it, how sources are
// told apart, and how often a full share is reported, on a fake clock.
#include "unicast/pending_accepts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qurel::transport {
namespace {

using namespace std::chrono_literals;
using Clock = PendingAccepts::Clock;

TEST(PendingAccepts, ASourceGetsItsShareRoundedUpAndAtLeastOnePlace) {
  struct Row {
    std::size_t total;
    std::size_t share;
    std::size_t places;
  };
  const Row rows[] = {{100, 10, 10},   {5, 10, 1}, {15, 10, 2},     {0, 10, 1},
                      {100, 100, 100}, {1, 1, 1},  {1000, 25, 250}, {199, 50, 100}};
  for (const Row& row : rows) {
    EXPECT_EQ(places_per_source(row.total, row.share), row.places) << row.total << " " << row.share;
  }
}

TEST(PendingAccepts, SourcesAreAddressesIpv6SubnetsAndUsers) {
  struct Row {
    std::optional<std::uint32_t> uid;
    std::string address;
    std::optional<std::string> source;
  };
  const Row rows[] = {
      {std::nullopt, "127.0.0.2:7447", "127.0.0.2"},
      {std::nullopt, "[::ffff:10.1.2.3]:7447", "10.1.2.3"},
      {std::nullopt, "[2001:db8:1:2:a:b:c:d]:7447", "2001:db8:1:2::/64"},
      {std::nullopt, "[2001:db8:1:2:ffff::1]:1", "2001:db8:1:2::/64"},
      {std::nullopt, "[fe80::1%2]:7447", "fe80::/64"},
      {std::nullopt, "[::1]:7447", "::/64"},
      {1000, "3c1b2a9e-0d4f-4b8e-9a61-5f2e7c1d0a93", "uid 1000"},
      {std::nullopt, "3c1b2a9e-0d4f-4b8e-9a61-5f2e7c1d0a93", std::nullopt},
      {std::nullopt, "robot.example:7447", std::nullopt},
      {std::nullopt, "[2001:db8::1:7447", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(accept_source(row.uid, row.address), row.source) << row.address;
}

class PendingAcceptsTable : public ::testing::Test {
 protected:
  // 20 places, 5 per source.
  std::shared_ptr<PendingAccepts> table_ = std::make_shared<PendingAccepts>(20, 5);
  Clock::time_point now_ = Clock::time_point{} + 1h;
  std::list<PendingAccepts::Place> held_;

  struct Outcome {
    bool admitted;
    bool source_full;
    std::optional<PendingAccepts::SourceReport> report;
  };
  // Admits and holds the place; true when admitted.
  bool admit(const std::optional<std::string>& source) { return take(source).admitted; }
  Outcome take(const std::optional<std::string>& source) {
    PendingAccepts::Verdict verdict = table_->admit(source, now_);
    const bool admitted = verdict.place.has_value();
    if (admitted) held_.emplace_back(std::move(*verdict.place));
    return Outcome{admitted, verdict.source_full, std::move(verdict.report)};
  }
};

TEST_F(PendingAcceptsTable, AFullShareRefusesItsSourceOnly) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(admit("10.0.0.1"));
  const Outcome refused = take("10.0.0.1");
  EXPECT_FALSE(refused.admitted);
  EXPECT_TRUE(refused.source_full);
  EXPECT_TRUE(admit("10.0.0.2"));
  EXPECT_TRUE(admit(std::nullopt));
  EXPECT_EQ(table_->pending(), 7u);
  EXPECT_EQ(table_->pending_from("10.0.0.1"), 5u);

  // A place given back is the source's again.
  held_.erase(held_.begin());
  EXPECT_EQ(table_->pending_from("10.0.0.1"), 4u);
  EXPECT_TRUE(admit("10.0.0.1"));
}

TEST_F(PendingAcceptsTable, AFullTableRefusesEverySourceAndUnknownSourcesMeetOnlyIt) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(admit(std::nullopt));
  for (const std::optional<std::string>& source :
       {std::optional<std::string>("10.0.0.1"), std::optional<std::string>()}) {
    const Outcome refused = take(source);
    EXPECT_FALSE(refused.admitted);
    EXPECT_FALSE(refused.source_full);
    EXPECT_FALSE(refused.report);
  }
  held_.clear();
  EXPECT_EQ(table_->pending(), 0u);
  EXPECT_TRUE(admit("10.0.0.1"));
}

TEST_F(PendingAcceptsTable, AFullShareIsReportedOncePerIntervalWithTheRefusalsBetween) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(admit("10.0.0.1"));
  const Outcome first = take("10.0.0.1");
  ASSERT_TRUE(first.report);
  EXPECT_EQ(first.report->source, "10.0.0.1");
  EXPECT_EQ(first.report->refused, 1u);
  for (int i = 0; i < 50; ++i) {
    now_ += 100ms;
    EXPECT_FALSE(take("10.0.0.1").report);
  }
  // Its handshakes end and start again within the interval: still no second line.
  held_.clear();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(admit("10.0.0.1"));
  EXPECT_FALSE(take("10.0.0.1").report);

  now_ += PendingAccepts::kReportInterval;
  const Outcome next = take("10.0.0.1");
  ASSERT_TRUE(next.report);
  EXPECT_EQ(next.report->refused, 52u);
  // Another source is reported on its own.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(admit("10.0.0.2"));
  EXPECT_TRUE(take("10.0.0.2").report);
}

}  // namespace
}  // namespace qurel::transport
