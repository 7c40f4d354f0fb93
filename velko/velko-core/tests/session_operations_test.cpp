#include <velko/core/control.hpp>
#include <velko/core/session.hpp>
#include <velko/core/test_support/core_calls.hpp>
#include <velko/core/test_support/loopback_pair.hpp>
#include <velko/core/test_support/relay_time_standin.hpp>
#include <velko/core/time_sync.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace session_operations_test {
namespace {

using namespace std::chrono_literals;
using qurel::protocol::NTP64;
using qurel::test_support::eventually;
using velko::core::CallbackSubscriber;
using velko::core::E2eCipher;
using velko::core::Error;
using velko::core::Result;
using velko::core::Sample;
using velko::core::Session;
using velko::core::Subscriber;
using velko::core::TimeSync;
using velko::core::test_support::LoopbackPair;
using velko::core::test_support::org_info;
using velko::core::test_support::outcome;
using velko::core::test_support::run;
using velko::core::test_support::LoopbackPairOptions;
using velko::core::test_support::RelayTimeStandIn;
using velko::core::test_support::StandInMode;
namespace control = velko::core::control;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
std::string text(const qurel::QBytes& bytes) {
  const auto view = bytes.to_bytes();
  return {view.bytes().begin(), view.bytes().end()};
}
qurel::Sample stack_sample(std::string_view key, std::optional<std::uint64_t> stamped_us, std::string_view payload = "") {
  qurel::Sample sample{.key_expr = qurel::KeyExpr::try_from(key).value(), .payload = qurel::QBytes(payload)};
  if (stamped_us) sample.timestamp = qurel::protocol::Timestamp{NTP64::from_unix_us(*stamped_us), qurel::protocol::QurelIdProto::rand()};
  return sample;
}

E2eCipher test_cipher() {
  static const std::string key = E2eCipher::generate_key_base64();
  return E2eCipher::from_base64(key).value();
}

// What a callback subscriber handed over, read from the test thread.
struct Delivered {
  std::mutex mutex;
  std::vector<Sample> samples;

  void add(Sample s) {
    std::lock_guard lock(mutex);
    samples.push_back(std::move(s));
  }
  std::vector<Sample> all() {
    std::lock_guard lock(mutex);
    return samples;
  }
  // Waits for a sample whose payload is `last`, then hands over and forgets everything up to it.
  std::optional<std::vector<Sample>> until(std::string_view last) {
    std::vector<Sample> out;
    const bool seen = eventually([&] {
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        if (text(samples[i].payload) == last) {
          out.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(i + 1));
          samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(i + 1));
          return true;
        }
      }
      return false;
    });
    if (!seen) return std::nullopt;
    return out;
  }
};

// The payloads `subscriber` receives up to `last`, waiting with recv.
std::vector<std::string> received_until(const Subscriber& subscriber, std::string_view last) {
  std::vector<std::string> out;
  for (;;) {
    auto sample = run(subscriber.recv_for(20s));
    if (!sample) {
      out.push_back(sample.error().to_string());
      return out;
    }
    out.push_back(text(sample->payload));
    if (out.back() == last) return out;
  }
}

// The same, polling with try_recv.
std::vector<std::string> polled_until(const Subscriber& subscriber, std::string_view last) {
  std::vector<std::string> out;
  const bool seen = eventually([&] {
    for (;;) {
      auto sample = subscriber.try_recv();
      if (!sample) {
        out.push_back(sample.error().to_string());
        return true;
      }
      if (!*sample) return false;
      out.push_back(text((*sample)->payload));
      if (out.back() == last) return true;
    }
  });
  if (!seen) out.push_back("nothing more");
  return out;
}

std::vector<std::string> payloads(const std::vector<Sample>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) out.push_back(text(s.payload));
  return out;
}

enum class Clock { synced, unsynced, none };

// A loopback pair whose first session plays the relay (the time stand-in) and the sender of
// hand-made samples, and a core session of organisation acme on the second, with a time sync
// that is synced, one that never syncs (the stand-in is silent), or none.
class CoreSessions : public ::testing::Test {
 protected:
  void open(Clock clock) {
    pair_.emplace(LoopbackPairOptions{});
    standin_.emplace(pair_->first(),
                     velko::core::test_support::RelayTimeStandInOptions{
                         .mode = clock == Clock::unsynced ? StandInMode::silent : StandInMode::normal});
    if (clock == Clock::none) {
      core_.emplace(Session::from_existing(pair_->second(), org_info()));
      return;
    }
    core_.emplace(velko::core::detail::connected_session(
        pair_->second(), org_info(), TimeSync::start(pair_->second(), qurel::runtime::executor(qurel::runtime::QRuntime::Net))));
    if (clock == Clock::synced) {
      ASSERT_TRUE(eventually([&] { return core_->time_sync()->synced(); }, 20s));
    }
  }

  // A core session of acme on the first session, without a time sync.
  Session sender() const { return Session::from_existing(pair_->first(), org_info()); }

  // A put from the first session on `key`, stamped `age_us` before the core session's fabric
  // time when given.
  void put_raw(std::string_view key, std::string_view payload, std::optional<std::uint64_t> age_us) {
    std::optional<qurel::protocol::Timestamp> stamp;
    if (age_us) stamp = qurel::protocol::Timestamp{NTP64::from_unix_us(core_->fabric_now_us() - *age_us), pair_->first().qid()};
    ASSERT_TRUE(pair_->first().put(qurel::KeyExpr::try_from(key), qurel::QBytes(payload)).timestamp(stamp).wait());
  }

  // Routes from the first session to the core session's subscribers on `key` are in place.
  void routes_to(std::string_view key) { ASSERT_TRUE(LoopbackPair::wait_for_subscriber(pair_->first(), key)); }

  qurel::log::CaptureSink sink_;
  std::optional<LoopbackPair> pair_;
  std::optional<RelayTimeStandIn> standin_;
  std::optional<Session> core_;
};

TEST(ControlKeys, NeedVelkoFirstAndControlFourth) {
  const struct {
    const char* key;
    bool control;
  } rows[] = {
      {"velko/acme/r1/control", true},   {"velko/acme/r1/control/joy", true}, {"velko/acme/control", false},
      {"velko/acme/r1/controls", false}, {"other/acme/r1/control", false},    {"velkoo/acme/r1/control", false},
      {"velko/acme/r1/", false},         {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(control::is_control_key(row.key), row.control) << row.key;
}

TEST(ControlKeys, AreStaleOnlyMoreThanASecondBehindTheGivenClock) {
  constexpr std::uint64_t now = 1'700'000'000'000'000;
  const struct {
    const char* name;
    const char* key;
    std::optional<std::uint64_t> stamped_us;
    bool stale;
  } rows[] = {
      {"exactly a second old", "velko/acme/r1/control", now - 1'000'000, false},
      {"a microsecond more", "velko/acme/r1/control", now - 1'000'001, true},
      {"in the future", "velko/acme/r1/control", now + 5'000'000, false},
      {"without timestamp", "velko/acme/r1/control", std::nullopt, false},
      {"not a control key", "velko/acme/r1/telemetry", now - 10'000'000, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(control::is_stale_control_sample(stack_sample(row.key, row.stamped_us), now), row.stale) << row.name;
  }
}

TEST(CoreSample, StripsThePrefixByBytesAndRoundsTheFractionUp) {
  qurel::Sample sample = stack_sample("velko/acme/r1/telemetry", std::nullopt, "data");
  sample.timestamp = qurel::protocol::Timestamp{NTP64((std::uint64_t{5} << 32) | 0xFFFFFFFFu), qurel::protocol::QurelIdProto::rand()};
  auto converted = Sample::from_qurel(sample, "velko/acme/", std::nullopt);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(*converted, (Sample{.key = "r1/telemetry", .payload = {'d', 'a', 't', 'a'}, .timestamp_us = 6'000'000}));
  converted = Sample::from_qurel(sample, "velko/other/", std::nullopt);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->key, "velko/acme/r1/telemetry");
}

TEST_F(CoreSessions, ResolvesUnderThePrefixAndRefusesTheEmptyKey) {
  open(Clock::none);
  EXPECT_EQ(core_->resolve("telemetry"), "velko/acme/telemetry");
  EXPECT_EQ(core_->resolve("velko/other/x"), "velko/other/x");
  EXPECT_EQ(core_->resolve("velko"), "velko/acme/velko");
  EXPECT_EQ(core_->resolve(""), "velko/acme/");
  const std::string refused = Error(qurel::KeyExpr::try_from("velko/acme/").error()).to_string();
  ASSERT_TRUE(refused.starts_with("qurel: ")) << refused;
  EXPECT_EQ(outcome(core_->put("", qurel::QBytes("x"))), refused);
  EXPECT_EQ(outcome(core_->publisher("")), refused);
  EXPECT_EQ(outcome(core_->subscribe("")), refused);
  EXPECT_EQ(outcome(core_->subscribe_with("", [](Sample) {})), refused);
}

TEST_F(CoreSessions, ControlPutsCarryTheSyncedSendersFabricTime) {
  open(Clock::synced);
  auto raw = pair_->first().declare_subscriber(qurel::KeyExpr::try_from("velko/acme/r1/**")).wait();
  ASSERT_TRUE(raw);
  ASSERT_TRUE(LoopbackPair::wait_for_subscriber(pair_->second(), "velko/acme/r1/control"));
  const auto next = [&] {
    auto sample = raw->handler()->recv_for(20s);
    EXPECT_TRUE(sample && *sample);
    return sample && *sample ? std::move(**sample) : qurel::Sample{.key_expr = qurel::KeyExpr::try_from("none").value()};
  };

  const std::uint64_t before = core_->fabric_now_us();
  ASSERT_TRUE(core_->put("r1/control", qurel::QBytes("go")));
  const std::uint64_t after = core_->fabric_now_us();
  qurel::Sample put = next();
  ASSERT_TRUE(put.timestamp);
  EXPECT_EQ(put.timestamp->id, pair_->second().qid());
  EXPECT_GE(put.timestamp->time.to_unix_us(), before);
  EXPECT_LE(put.timestamp->time.to_unix_us(), after);

  ASSERT_TRUE(core_->put("r1/telemetry", qurel::QBytes("t")));
  EXPECT_EQ(next().timestamp, std::nullopt);

  auto stamped = core_->publisher("r1/control/joy");
  auto plain = core_->publisher("r1/joy");
  ASSERT_TRUE(stamped && plain);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(stamped->put(qurel::QBytes("j")));
    qurel::Sample s = next();
    EXPECT_EQ(s.key_expr.as_str(), "velko/acme/r1/control/joy");
    ASSERT_TRUE(s.timestamp);
    EXPECT_EQ(s.timestamp->id, pair_->second().qid());
  }
  ASSERT_TRUE(plain->put(qurel::QBytes("p")));
  EXPECT_EQ(next().timestamp, std::nullopt);

  ASSERT_TRUE(core_->relay_rtt_us());
  EXPECT_GT(*core_->relay_rtt_us(), 0u);
}

TEST_F(CoreSessions, AnUnsyncedOrClocklessSenderStampsNothing) {
  open(Clock::unsynced);
  auto raw = pair_->first().declare_subscriber(qurel::KeyExpr::try_from("velko/acme/r1/control")).wait();
  ASSERT_TRUE(raw);
  ASSERT_TRUE(LoopbackPair::wait_for_subscriber(pair_->second(), "velko/acme/r1/control"));
  const Session clockless = Session::from_existing(pair_->second(), org_info());
  for (const Session* sender : {static_cast<const Session*>(&*core_), &clockless}) {
    ASSERT_TRUE(sender->put("r1/control", qurel::QBytes("go")));
    auto sample = raw->handler()->recv_for(20s);
    ASSERT_TRUE(sample && *sample);
    EXPECT_EQ((*sample)->timestamp, std::nullopt);
  }
  EXPECT_FALSE(core_->time_sync()->synced());
  EXPECT_EQ(core_->relay_rtt_us(), std::nullopt);
  EXPECT_EQ(clockless.relay_rtt_us(), std::nullopt);
}

// Each row is published once, then a marker without timestamp on the same key; every path
// must give the row's sample before the marker exactly when it is delivered.
TEST_F(CoreSessions, DropsStaleControlSamplesOnEveryPathOnlyWhileSynced) {
  const struct {
    const char* name;
    Clock clock;
    const char* key;
    std::optional<std::uint64_t> age_us;
    bool delivered;
  } rows[] = {
      {"5 s old control, synced", Clock::synced, "velko/acme/r1/control", 5'000'000, false},
      {"0.2 s old control, synced", Clock::synced, "velko/acme/r1/control", 200'000, true},
      {"control without timestamp, synced", Clock::synced, "velko/acme/r1/control", std::nullopt, true},
      {"10 s old non-control, synced", Clock::synced, "velko/acme/r1/telemetry", 10'000'000, true},
      {"10 s old control, unsynced", Clock::unsynced, "velko/acme/r1/control", 10'000'000, true},
      {"10 s old control, no time sync", Clock::none, "velko/acme/r1/control", 10'000'000, true},
  };
  std::optional<Clock> opened;
  std::optional<Subscriber> waiting, polling;
  std::optional<CallbackSubscriber> calling;
  auto delivered = std::make_shared<Delivered>();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (opened != row.clock) {
      calling.reset();
      waiting.reset();
      polling.reset();
      open(row.clock);
      if (HasFatalFailure()) return;
      opened = row.clock;
      waiting.emplace(core_->subscribe("r1/**").value());
      polling.emplace(core_->subscribe("r1/**").value());
      calling.emplace(core_->subscribe_with("r1/**", [delivered](Sample s) { delivered->add(std::move(s)); }).value());
      routes_to("velko/acme/r1/control");
    }
    if (row.clock == Clock::unsynced) {
      ASSERT_FALSE(core_->time_sync()->synced());
    }
    put_raw(row.key, "row", row.age_us);
    put_raw(row.key, "marker", std::nullopt);
    const std::vector<std::string> expected =
        row.delivered ? std::vector<std::string>{"row", "marker"} : std::vector<std::string>{"marker"};
    EXPECT_EQ(received_until(*waiting, "marker"), expected) << "recv";
    EXPECT_EQ(polled_until(*polling, "marker"), expected) << "try_recv";
    auto called = delivered->until("marker");
    ASSERT_TRUE(called) << "callback";
    EXPECT_EQ(payloads(*called), expected) << "callback";
  }
}

TEST_F(CoreSessions, TryRecvDropsEveryQueuedStaleSampleAndGivesNothing) {
  open(Clock::synced);
  auto subscriber = core_->subscribe("r1/control");
  auto witness = pair_->second().declare_subscriber(qurel::KeyExpr::try_from("velko/acme/r1/control")).wait();
  ASSERT_TRUE(subscriber && witness);
  routes_to("velko/acme/r1/control");
  for (int i = 0; i < 3; ++i) put_raw("velko/acme/r1/control", "old", 5'000'000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(witness->handler()->recv_for(20s).value());
  auto polled = subscriber->try_recv();
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(*polled, std::nullopt);
  put_raw("velko/acme/r1/control", "marker", std::nullopt);
  EXPECT_EQ(polled_until(*subscriber, "marker"), std::vector<std::string>{"marker"});
}

TEST_F(CoreSessions, SealsEveryPathAndOpensWhatArrivesOnItsOwnKey) {
  open(Clock::none);
  Session alice = sender();
  alice.set_e2e(test_cipher());
  core_->set_e2e(test_cipher());
  auto waiting = core_->subscribe("r1/**");
  auto delivered = std::make_shared<Delivered>();
  auto calling = core_->subscribe_with("r1/**", [delivered](Sample s) { delivered->add(std::move(s)); });
  auto far = core_->subscribe("velko/other/x");
  auto raw = pair_->second().declare_subscriber(qurel::KeyExpr::try_from("velko/acme/**")).wait();
  ASSERT_TRUE(waiting && calling && far && raw);
  routes_to("velko/acme/r1/a");
  routes_to("velko/other/x");

  ASSERT_TRUE(alice.put("r1/a", qurel::QBytes("one")));
  auto publisher = alice.publisher("r1/b");
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publisher->put(qurel::QBytes("two")));
  // Sealed for another key, then a delete, then a good one.
  auto misplaced = test_cipher().seal("velko/acme/r1/elsewhere", std::vector<std::uint8_t>{'x'});
  ASSERT_TRUE(misplaced);
  ASSERT_TRUE(pair_->first().put(qurel::KeyExpr::try_from("velko/acme/r1/c"), qurel::QBytes(std::move(*misplaced))).wait());
  ASSERT_TRUE(pair_->first().delete_(qurel::KeyExpr::try_from("velko/acme/r1/d")).wait());
  ASSERT_TRUE(alice.put("r1/e", qurel::QBytes("three")));

  const auto next = [&] { return run(waiting->recv_for(20s)); };
  auto one = next();
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, (Sample{.key = "r1/a", .payload = {'o', 'n', 'e'}}));
  auto two = next();
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, (Sample{.key = "r1/b", .payload = {'t', 'w', 'o'}}));
  EXPECT_EQ(outcome(next()), "invalid argument: e2e ciphertext was published on the wrong topic");
  auto deleted = next();
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, (Sample{.key = "r1/d", .payload = {}, .is_delete = true}));
  auto three = next();
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(text(three->payload), "three");

  auto called = delivered->until("three");
  ASSERT_TRUE(called);
  EXPECT_EQ(payloads(*called), (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_TRUE((*called)[2].is_delete);
  EXPECT_TRUE(sink_.contains("dropping payload that failed e2e authentication: invalid argument: e2e ciphertext was "
                             "published on the wrong topic"));

  // What travelled was the envelope, not the payload.
  auto on_wire = raw->handler()->recv_for(20s);
  ASSERT_TRUE(on_wire && *on_wire);
  EXPECT_TRUE(text((*on_wire)->payload).starts_with("VLE1"));
  EXPECT_EQ(text(test_cipher().open("velko/acme/r1/a", (*on_wire)->payload.to_bytes().bytes()).value()), "one");

  // Outside the prefix: the whole key, opened against it.
  ASSERT_TRUE(alice.put("velko/other/x", qurel::QBytes("far")));
  auto outside = run(far->recv_for(20s));
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(*outside, (Sample{.key = "velko/other/x", .payload = {'f', 'a', 'r'}}));
}

TEST_F(CoreSessions, ATopicBeyondTheEnvelopesLimitSendsNothing) {
  open(Clock::none);
  core_->set_e2e(test_cipher());
  auto raw = pair_->first().declare_subscriber(qurel::KeyExpr::try_from("velko/acme/**")).wait();
  ASSERT_TRUE(raw);
  ASSERT_TRUE(LoopbackPair::wait_for_subscriber(pair_->second(), "velko/acme/marker"));
  const std::string huge(65536 - core_->prefix().size(), 'k');
  ASSERT_EQ(core_->resolve(huge).size(), 65536u);
  EXPECT_EQ(outcome(core_->put(huge, qurel::QBytes("x"))), "invalid argument: e2e topic is longer than 65535 bytes");
  ASSERT_TRUE(core_->put("marker", qurel::QBytes("m")));
  auto first = raw->handler()->recv_for(20s);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->key_expr.as_str(), "velko/acme/marker");
}

TEST_F(CoreSessions, AnUndeclaredSubscriberReportsTheClosedChannel) {
  open(Clock::none);
  auto subscriber = core_->subscribe("r1/**");
  auto calling = core_->subscribe_with("r1/**", [](Sample) {});
  auto publisher = core_->publisher("r1/x");
  ASSERT_TRUE(subscriber && calling && publisher);
  ASSERT_TRUE(subscriber->undeclare());
  ASSERT_TRUE(calling->undeclare());
  ASSERT_TRUE(publisher->undeclare());
  auto waited = run(subscriber->recv());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().to_string().starts_with("qurel: receiving on a closed channel")) << waited.error();
  auto polled = subscriber->try_recv();
  ASSERT_FALSE(polled);
  EXPECT_TRUE(polled.error().to_string().starts_with("qurel: channel is empty and closed")) << polled.error();
  EXPECT_TRUE(outcome(publisher->put(qurel::QBytes("late"))).starts_with("qurel: ")) << outcome(publisher->put(qurel::QBytes("late")));
}

TEST_F(CoreSessions, RecvForGivesTimeoutAndLosesNoSampleToItsLimit) {
  open(Clock::none);
  auto subscriber = core_->subscribe("r1/n");
  ASSERT_TRUE(subscriber);
  EXPECT_EQ(outcome(run(subscriber->recv_for(20ms))), "timeout");

  routes_to("velko/acme/r1/n");
  constexpr std::uint32_t kCount = 10'000;
  const Session alice = sender();
  std::thread publishing([&] {
    for (std::uint32_t i = 0; i < kCount; ++i) {
      const std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
      ASSERT_TRUE(alice.put("r1/n", qurel::QBytes(std::vector<std::uint8_t>(bytes)), {.reliable = true}));
    }
  });
  // Every receive raced against a limit that has already passed.
  auto collect = [&]() -> qurel::asio::awaitable<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> got;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (got.size() < kCount && std::chrono::steady_clock::now() < give_up) {
      auto sample = co_await subscriber->recv_for(0ms);
      if (!sample) continue;
      got.push_back(std::uint32_t{sample->payload[0]} | (std::uint32_t{sample->payload[1]} << 8));
    }
    co_return got;
  };
  const std::vector<std::uint32_t> got = run(collect());
  publishing.join();
  ASSERT_EQ(got.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i) << i;
}

}  // namespace
}  // namespace session_operations_test
