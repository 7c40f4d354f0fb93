#include <velko/core/state.hpp>
#include <velko/core/test_support/core_calls.hpp>
#include <velko/core/test_support/loopback_pair.hpp>

#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace state_test {
namespace {

using namespace std::chrono_literals;
using qurel::test_support::eventually;
using velko::core::E2eCipher;
using velko::core::Result;
using velko::core::Sample;
using velko::core::Session;
using velko::core::StateStore;
using velko::core::test_support::LoopbackPair;
using velko::core::test_support::org_info;
using velko::core::test_support::outcome;
using velko::core::test_support::run;
using velko::core::test_support::LoopbackPairOptions;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

// (key, payload) of each sample, in key order.
std::vector<std::pair<std::string, std::string>> entries(const std::vector<Sample>& samples) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Sample& s : samples) out.emplace_back(s.key, text(s.payload));
  std::sort(out.begin(), out.end());
  return out;
}

// The robot's core session of acme on the first session of a pair and an operator's on the
// second.
class StateStores : public ::testing::Test {
 protected:
  StateStores()
      : pair_(LoopbackPairOptions{.queries_default_timeout = 20s}),
        robot_(Session::from_existing(pair_.first(), org_info())),
        operator_(Session::from_existing(pair_.second(), org_info())) {}

  StateStore declare(const std::string& robot = "r1") {
    auto store = run(StateStore::declare(robot_, robot));
    if (!store) throw std::runtime_error(store.error().to_string());
    return std::move(*store);
  }

  // The operator's query of `key`, once the store's queryable has a route to it (a query
  // without one ends empty): the first answer holding `at_least` samples.
  std::vector<Sample> query(const std::string& key, std::size_t at_least = 1) {
    std::vector<Sample> got;
    EXPECT_TRUE(eventually([&] {
      auto answer = run(operator_.get(key, 20s));
      if (!answer) return false;
      got = std::move(*answer);
      return got.size() >= at_least;
    }));
    return got;
  }

  // The operator's query of `key` after routes are known to be in place.
  std::vector<Sample> routed_query(const std::string& key) {
    auto answer = run(operator_.get(key, 20s));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? std::move(*answer) : std::vector<Sample>();
  }

  velko::core::Subscriber watch() {
    auto subscriber = operator_.subscribe("velko/acme/r1/state/**");
    if (!subscriber) throw std::runtime_error(subscriber.error().to_string());
    EXPECT_TRUE(LoopbackPair::wait_for_subscriber(pair_.first(), "velko/acme/r1/state/probe"));
    return std::move(*subscriber);
  }

  LoopbackPair pair_;
  Session robot_;
  Session operator_;
};

TEST_F(StateStores, PublishesEveryWriteAndAnswersQueriesFromTheCache) {
  const StateStore store = declare();
  EXPECT_EQ(store.state_key(), "velko/acme/r1/state");
  const auto subscriber = watch();
  ASSERT_EQ(outcome(store.set_bytes("mode", bytes("auto"))), "ok");
  ASSERT_EQ(outcome(store.set_bytes("a/b", bytes("deep"))), "ok");
  auto first = run(subscriber.recv_for(20s));
  auto second = run(subscriber.recv_for(20s));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(entries({*first, *second}),
            (std::vector<std::pair<std::string, std::string>>{{"r1/state/a/b", "deep"}, {"r1/state/mode", "auto"}}));

  EXPECT_EQ(entries(query("velko/acme/r1/state/**", 2)),
            (std::vector<std::pair<std::string, std::string>>{{"r1/state/a/b", "deep"}, {"r1/state/mode", "auto"}}));
  EXPECT_EQ(entries(routed_query("velko/acme/r1/state/mode")),
            (std::vector<std::pair<std::string, std::string>>{{"r1/state/mode", "auto"}}));
  EXPECT_EQ(entries(routed_query("velko/acme/r1/state/a/*")),
            (std::vector<std::pair<std::string, std::string>>{{"r1/state/a/b", "deep"}}));
  // A query nothing matches still gets the store's final answer, well before its limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(routed_query("velko/acme/r1/state/nothing").empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // A later write replaces the value.
  ASSERT_EQ(outcome(store.set_bytes("mode", bytes("manual"))), "ok");
  EXPECT_EQ(entries(routed_query("velko/acme/r1/state/mode")),
            (std::vector<std::pair<std::string, std::string>>{{"r1/state/mode", "manual"}}));
  EXPECT_EQ(text(store.get("mode").value()), "manual");
}

TEST_F(StateStores, TheEmptyKeyStaysLocalAndDeletesAreAlwaysSent) {
  const StateStore store = declare();
  const auto subscriber = watch();
  EXPECT_TRUE(outcome(store.set_bytes("", bytes("hidden"))).starts_with("qurel: "));
  EXPECT_EQ(text(store.get("").value()), "hidden");
  ASSERT_EQ(outcome(store.set_bytes("mode", bytes("auto"))), "ok");
  EXPECT_EQ(entries(query("velko/acme/r1/state/**")),
            (std::vector<std::pair<std::string, std::string>>{{"r1/state/mode", "auto"}}));

  ASSERT_EQ(outcome(store.delete_("mode")), "ok");
  EXPECT_EQ(store.get("mode"), std::nullopt);
  ASSERT_EQ(outcome(store.delete_("never-set")), "ok");
  std::vector<Sample> seen;
  for (int i = 0; i < 3; ++i) {
    auto sample = run(subscriber.recv_for(20s));
    ASSERT_TRUE(sample) << sample.error();
    seen.push_back(std::move(*sample));
  }
  EXPECT_EQ(seen, (std::vector<Sample>{{.key = "r1/state/mode", .payload = bytes("auto")},
                                       {.key = "r1/state/mode", .payload = {}, .is_delete = true},
                                       {.key = "r1/state/never-set", .payload = {}, .is_delete = true}}));
  // The query finishes with nothing: the empty key is never served, "mode" is gone.
  EXPECT_TRUE(routed_query("velko/acme/r1/state/**").empty());
  EXPECT_TRUE(outcome(store.delete_("")).starts_with("qurel: "));
  EXPECT_EQ(store.get(""), std::nullopt);
}

TEST_F(StateStores, SealsEachReplyAfreshAndAnswersAfterTheStoreIsDropped) {
  const E2eCipher cipher = E2eCipher::from_base64(E2eCipher::generate_key_base64()).value();
  robot_.set_e2e(cipher);
  {
    const StateStore store = declare();
    ASSERT_EQ(outcome(store.set_bytes("mode", bytes("auto"))), "ok");
  }
  // The operator holds no cipher: it sees the envelopes.
  const auto first = query("velko/acme/r1/state/**");
  const auto second = routed_query("velko/acme/r1/state/**");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].payload, second[0].payload);
  for (const Sample& reply : {first[0], second[0]}) {
    EXPECT_EQ(reply.key, "r1/state/mode");
    auto opened = cipher.open("velko/acme/r1/state/mode", reply.payload);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(text(*opened), "auto");
    EXPECT_EQ(outcome(cipher.open("velko/acme/r1/state/other", reply.payload)),
              "invalid argument: e2e ciphertext was published on the wrong topic");
  }
}

TEST_F(StateStores, ARobotNameThatIsNoKeyExpressionFailsTheDeclaration) {
  for (const char* robot : {"r*", "r1/**/x?y"}) {
    auto store = run(StateStore::declare(robot_, robot));
    EXPECT_TRUE(outcome(store).starts_with("qurel: ")) << robot << ": " << outcome(store);
  }
}

}  // namespace
}  // namespace state_test
