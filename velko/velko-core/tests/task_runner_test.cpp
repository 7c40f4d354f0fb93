#include <velko/core/task_runner.hpp>
#include <velko/core/test_support/core_calls.hpp>
#include <velko/core/test_support/loopback_pair.hpp>

#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace task_runner_test {
namespace {

using namespace std::chrono_literals;
using qurel::test_support::eventually;
using CoreRun = velko::core::Run;
using velko::core::Sample;
using velko::core::Session;
using velko::core::TaskRunner;
using velko::core::test_support::LoopbackPair;
using velko::core::test_support::LoopbackPairOptions;
using velko::core::test_support::org_info;
using velko::core::test_support::outcome;
using velko::core::test_support::run;
namespace task_runner = velko::core::task_runner;

using Instant = std::chrono::steady_clock::time_point;
const Instant kT0 = Instant() + 1h;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string doc(const CoreRun& r) {
  auto text = task_runner::run_doc(r);
  return text ? *text : text.error().to_string();
}

std::string text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

TEST(TaskRun, WritesTheWholeRunAfterEveryTransition) {
  CoreRun r;
  const struct {
    const char* step;
    std::function<void(CoreRun&)> operation;
    const char* expected;
  } rows[] = {
      {"a press before any select changes nothing", [](CoreRun& r) { r.advance(1'000, kT0); },
       R"({"task_set_id":null,"name":"","current_index":null,"rep":0,"subtasks":[],"timing":{"active_started_at_us":null,"last_completed":null}})"},
      {"select loads the set at idle",
       [](CoreRun& r) { r.select("ts-1", "Pick and place", {{"a", "Grip"}, {"b", "Place"}}); },
       R"({"task_set_id":"ts-1","name":"Pick and place","current_index":null,"rep":0,"subtasks":[{"id":"a","name":"Grip","status":"pending"},{"id":"b","name":"Place","status":"pending"}],"timing":{"active_started_at_us":null,"last_completed":null}})"},
      {"the first press starts a repetition", [](CoreRun& r) { r.advance(1'000, kT0); },
       R"({"task_set_id":"ts-1","name":"Pick and place","current_index":0,"rep":0,"subtasks":[{"id":"a","name":"Grip","status":"active"},{"id":"b","name":"Place","status":"pending"}],"timing":{"active_started_at_us":1000,"last_completed":null}})"},
      {"a press moves to the next subtask", [](CoreRun& r) { r.advance(2'000, kT0 + 1ms); },
       R"({"task_set_id":"ts-1","name":"Pick and place","current_index":1,"rep":0,"subtasks":[{"id":"a","name":"Grip","status":"done"},{"id":"b","name":"Place","status":"active"}],"timing":{"active_started_at_us":1000,"last_completed":null}})"},
      // The duration comes from the monotonic instants, not from fabric time.
      {"the press on the last subtask completes it", [](CoreRun& r) { r.advance(9'999, kT0 + 2500us + 999ns); },
       R"({"task_set_id":"ts-1","name":"Pick and place","current_index":null,"rep":1,"subtasks":[{"id":"a","name":"Grip","status":"done"},{"id":"b","name":"Place","status":"done"}],"timing":{"active_started_at_us":null,"last_completed":{"rep":1,"started_at_us":1000,"completed_at_us":3500,"duration_us":2500}}})"},
      {"the next press turns all pending and the first active", [](CoreRun& r) { r.advance(20'000, kT0 + 10ms); },
       R"({"task_set_id":"ts-1","name":"Pick and place","current_index":0,"rep":1,"subtasks":[{"id":"a","name":"Grip","status":"active"},{"id":"b","name":"Place","status":"pending"}],"timing":{"active_started_at_us":20000,"last_completed":{"rep":1,"started_at_us":1000,"completed_at_us":3500,"duration_us":2500}}})"},
      {"reset mid-repetition keeps rep and the last completion", [](CoreRun& r) {
         r.advance(21'000, kT0 + 11ms);
         r.reset();
       },
       R"({"task_set_id":"ts-1","name":"Pick and place","current_index":null,"rep":1,"subtasks":[{"id":"a","name":"Grip","status":"pending"},{"id":"b","name":"Place","status":"pending"}],"timing":{"active_started_at_us":null,"last_completed":{"rep":1,"started_at_us":1000,"completed_at_us":3500,"duration_us":2500}}})"},
      {"a second repetition counts on", [](CoreRun& r) {
         r.advance(30'000, kT0 + 20ms);
         r.advance(31'000, kT0 + 21ms);
         r.advance(32'000, kT0 + 22ms);
       },
       R"({"task_set_id":"ts-1","name":"Pick and place","current_index":null,"rep":2,"subtasks":[{"id":"a","name":"Grip","status":"done"},{"id":"b","name":"Place","status":"done"}],"timing":{"active_started_at_us":null,"last_completed":{"rep":2,"started_at_us":30000,"completed_at_us":32000,"duration_us":2000}}})"},
      {"select while running discards the repetition, rep and the last completion", [](CoreRun& r) {
         r.advance(40'000, kT0 + 30ms);
         r.select("ts-2", "One", {{"x", "Only"}});
       },
       R"({"task_set_id":"ts-2","name":"One","current_index":null,"rep":0,"subtasks":[{"id":"x","name":"Only","status":"pending"}],"timing":{"active_started_at_us":null,"last_completed":null}})"},
      {"one subtask: the first press makes it active", [](CoreRun& r) { r.advance(50'000, kT0 + 40ms); },
       R"({"task_set_id":"ts-2","name":"One","current_index":0,"rep":0,"subtasks":[{"id":"x","name":"Only","status":"active"}],"timing":{"active_started_at_us":50000,"last_completed":null}})"},
      {"one subtask: the second press completes", [](CoreRun& r) { r.advance(50'000, kT0 + 41ms); },
       R"({"task_set_id":"ts-2","name":"One","current_index":null,"rep":1,"subtasks":[{"id":"x","name":"Only","status":"done"}],"timing":{"active_started_at_us":null,"last_completed":{"rep":1,"started_at_us":50000,"completed_at_us":51000,"duration_us":1000}}})"},
      {"an empty set leaves every press without effect", [](CoreRun& r) {
         r.select("ts-3", "", {});
         r.advance(60'000, kT0 + 50ms);
         r.advance(61'000, kT0 + 51ms);
       },
       R"({"task_set_id":"ts-3","name":"","current_index":null,"rep":0,"subtasks":[],"timing":{"active_started_at_us":null,"last_completed":null}})"},
  };
  for (const auto& row : rows) {
    row.operation(r);
    EXPECT_EQ(doc(r), row.expected) << row.step;
  }
}

TEST(TaskRun, CompletionTimesSaturateAndAnEarlierInstantIsNoDuration) {
  CoreRun r;
  r.select("ts", "n", {{"a", "A"}});
  r.advance(kMax - 10, kT0);
  r.advance(0, kT0 + 1ms);
  EXPECT_EQ(r.last_completed(), (velko::core::CompletedRep{.rep = 1, .started_at_us = kMax - 10,
                                                           .completed_at_us = kMax, .duration_us = 1'000}));
  r.advance(5'000, kT0);
  r.advance(0, kT0 - 1s);
  EXPECT_EQ(r.last_completed(), (velko::core::CompletedRep{.rep = 2, .started_at_us = 5'000,
                                                           .completed_at_us = 5'000, .duration_us = 0}));
  EXPECT_TRUE(doc(r).ends_with(R"("last_completed":{"rep":2,"started_at_us":5000,"completed_at_us":5000,"duration_us":0}}})"));
}

// A runner of robot r1 on the first session of a pair; an operator on the second.
class TaskRunners : public ::testing::Test {
 protected:
  TaskRunners()
      : pair_(LoopbackPairOptions{.queries_default_timeout = 20s}),
        robot_(Session::from_existing(pair_.first(), org_info())),
        operator_(Session::from_existing(pair_.second(), org_info())) {}

  LoopbackPair pair_;
  Session robot_;
  Session operator_;
};

TEST_F(TaskRunners, PublishEachDocumentAndAnswerLateQueriesWithTheLatest) {
  auto runner = run(TaskRunner::create(robot_, "r1"));
  ASSERT_TRUE(runner) << runner.error();
  auto subscriber = operator_.subscribe("velko/acme/r1/state/task_run");
  ASSERT_TRUE(subscriber) << subscriber.error();
  ASSERT_TRUE(LoopbackPair::wait_for_subscriber(pair_.first(), "velko/acme/r1/state/task_run"));

  const auto received = [&] {
    auto sample = run(subscriber->recv_for(20s));
    EXPECT_TRUE(sample) << sample.error();
    if (!sample) return std::string();
    EXPECT_EQ(sample->key, "r1/state/task_run");
    return text(sample->payload);
  };
  ASSERT_EQ(outcome(runner->advance()), "ok");
  EXPECT_EQ(received(), doc(CoreRun()));
  ASSERT_EQ(outcome(runner->select("ts-1", "Pick", {{"a", "Grip"}})), "ok");
  EXPECT_EQ(received(), doc(runner->snapshot()));
  const std::uint64_t before = robot_.fabric_now_us();
  ASSERT_EQ(outcome(runner->advance()), "ok");
  const std::string started = received();
  const CoreRun running = runner->snapshot();
  EXPECT_EQ(started, doc(running));
  ASSERT_TRUE(running.active_start());
  EXPECT_GE(running.active_start()->fabric_us, before);
  EXPECT_LE(running.active_start()->fabric_us, robot_.fabric_now_us());
  ASSERT_EQ(outcome(runner->reset()), "ok");
  const std::string latest = received();
  EXPECT_EQ(latest, doc(runner->snapshot()));

  std::vector<Sample> late;
  ASSERT_TRUE(eventually([&] {
    auto got = run(operator_.get("velko/acme/r1/state/task_run", 20s));
    if (got) late = *got;
    return got && !late.empty();
  }));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(text(late[0].payload), latest);

  // A name that is not UTF-8 cannot be written; the run keeps the change, and the store the
  // last document written.
  const std::string refused = outcome(runner->select("ts-2", "\xff", {}));
  EXPECT_TRUE(refused.starts_with("json: ")) << refused;
  EXPECT_EQ(runner->snapshot().name(), "\xff");
  EXPECT_EQ(runner->snapshot().task_set_id(), "ts-2");
  EXPECT_EQ(text(runner->store().get("task_run").value()), latest);
}

TEST_F(TaskRunners, CreationFailsWithTheStoresDeclarationError) {
  EXPECT_TRUE(outcome(run(TaskRunner::create(robot_, "r*"))).starts_with("qurel: "));
}

}  // namespace
}  // namespace task_runner_test
