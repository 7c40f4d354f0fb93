#include <velko/robot_io/control_relay.hpp>
#include <velko/robot_io/internal/drop_window.hpp>

#include <velko/core/test_support/loopback_pair.hpp>
#include <velko/core/test_support/relay_time_standin.hpp>
#include <velko/core/time_sync.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace velko::robot_io {
namespace {

using namespace std::chrono_literals;
using core::test_support::LoopbackPair;
using qurel::protocol::NTP64;
using qurel::test_support::eventually;
using Clock = GateState::Clock;

core::E2eCipher test_cipher() {
  std::array<std::uint8_t, core::E2eCipher::kKeyBytes> key{};
  key.fill(7);
  return core::E2eCipher(key);
}

std::vector<std::uint8_t> be32(std::uint32_t v, std::size_t extra = 0) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.resize(4 + extra, 0xEE);
  return out;
}

TEST(FrameAge, ReadsTheFirstFourBytesBigEndianAndIgnoresShortReports) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::optional<std::uint32_t> age;
  } rows[] = {
      {.name = "empty", .payload = {}, .age = std::nullopt},
      {.name = "3 bytes", .payload = {0, 0, 1}, .age = std::nullopt},
      {.name = "4 bytes", .payload = be32(0x01020304), .age = 0x01020304},
      {.name = "6 bytes use the first 4", .payload = be32(250, 2), .age = 250},
  };
  for (const auto& row : rows) {
    auto age = control_relay::decode_frame_age("p/_gate/frame_age", row.payload, std::nullopt);
    ASSERT_TRUE(age) << row.name;
    EXPECT_EQ(*age, row.age) << row.name;
  }
}

TEST(FrameAge, WithAKeyOpensTheEnvelopeForTheSignalKeyOnly) {
  const std::string key = "p/_gate/frame_age";
  const core::E2eCipher cipher = test_cipher();
  auto sealed = cipher.seal(key, be32(1234)).value();
  EXPECT_EQ(control_relay::decode_frame_age(key, sealed, cipher).value(), 1234u);
  auto short_sealed = cipher.seal(key, std::vector<std::uint8_t>{1, 2}).value();
  EXPECT_EQ(control_relay::decode_frame_age(key, short_sealed, cipher).value(), std::nullopt);

  auto plain = control_relay::decode_frame_age(key, be32(1234), cipher);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "invalid argument: e2e envelope is truncated");
  auto moved = control_relay::decode_frame_age("p/joy", sealed, cipher);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("wrong topic"), std::string::npos) << moved.error();
}

TEST(Gate, ClosesOnlyWhileAFreshReportSaysTheVideoIsTooOld) {
  const Clock::time_point t0 = Clock::time_point() + 1h;
  const struct {
    const char* name;
    bool enabled;
    std::optional<std::uint32_t> age;  // a report at t0
    Clock::duration since;
    bool gated;
  } rows[] = {
      {.name = "no report", .enabled = true, .age = std::nullopt, .since = 0ms, .gated = false},
      {.name = "disabled", .enabled = false, .age = 5000, .since = 0ms, .gated = false},
      {.name = "age at the maximum, 100 ms old", .enabled = true, .age = 100, .since = 100ms, .gated = true},
      {.name = "exactly the window old", .enabled = true, .age = 100, .since = 500ms, .gated = true},
      {.name = "past the window by a nanosecond", .enabled = true, .age = 100, .since = 500ms + 1ns, .gated = false},
      {.name = "501 ms old", .enabled = true, .age = 100, .since = 501ms, .gated = false},
      {.name = "below the maximum", .enabled = true, .age = 99, .since = 0ms, .gated = false},
  };
  for (const auto& row : rows) {
    GateHandle gate(std::make_shared<GateState>(),
                    GateSettings{.max_age_ms = 100, .signal_window_ms = 500, .enabled = row.enabled});
    if (row.age) gate.state().record(*row.age, t0);
    EXPECT_EQ(gate.is_gated(t0 + row.since), row.gated) << row.name;
  }
}

TEST(DropWindow, ReportsWithTheFirstDropAWindowAfterTheLastReportCountingAllSince) {
  const Clock::time_point t0 = Clock::time_point() + 1h;
  detail::DropWindow window(1s, t0);
  EXPECT_EQ(window.on_drop(t0), std::nullopt);
  EXPECT_EQ(window.on_drop(t0 + 999ms), std::nullopt);
  EXPECT_EQ(window.on_drop(t0 + 1s), 3u);  // exactly a second counts
  EXPECT_EQ(window.on_drop(t0 + 1s + 999ms), std::nullopt);
  EXPECT_EQ(window.on_drop(t0 + 1h), 2u);  // however long the silence was
  EXPECT_EQ(window.on_drop(t0 + 1h + 1s), 1u);
}

// The operator's session (first) sends control and reports; the robot's (second) runs the relay
// on a runtime of its own.
class ControlRelay : public ::testing::Test {
 protected:
  ControlRelay() : runtime_(std::move(rt::Runtime::multi_thread("relay-test", 2).value())) {}
  ~ControlRelay() override {
    for (auto& task : tasks_) task.abort();
    runtime_.reset();
  }

  const qurel::Session& robot() const { return pair_.second(); }
  const qurel::Session& op() const { return pair_.first(); }

  // Subscribes the operator to every gated output, then starts the gate and the relays and
  // waits until the operator's puts reach them.
  void start(const std::vector<std::string>& channels, GateSettings settings,
             std::optional<core::E2eCipher> cipher = std::nullopt) {
    auto outputs = op().declare_subscriber(qurel::KeyExpr::try_from(prefix_ + "/gated/**")).wait();
    ASSERT_TRUE(outputs);
    outputs_.emplace(std::move(*outputs));
    for (const auto& channel : channels) {
      ASSERT_TRUE(LoopbackPair::wait_for_subscriber(robot(), control_relay::output_key(prefix_, channel)));
    }
    runtime_->block_on([&]() -> qurel::asio::awaitable<void> {
      auto [gate, listener] = control_relay::spawn_gate_owned(robot(), prefix_, settings, std::move(cipher));
      gate_.emplace(gate);
      tasks_.push_back(std::move(listener));
      for (auto& relay : control_relay::spawn_owned(robot(), prefix_, channels, gate)) tasks_.push_back(std::move(relay));
      co_return;
    }());
    ASSERT_TRUE(LoopbackPair::wait_for_subscriber(op(), control_relay::signal_key(prefix_)));
    for (const auto& channel : channels) {
      ASSERT_TRUE(LoopbackPair::wait_for_subscriber(op(), control_relay::input_key(prefix_, channel)));
    }
  }

  void put(const std::string& key, std::vector<std::uint8_t> payload,
           std::optional<qurel::protocol::Timestamp> stamp = std::nullopt) {
    ASSERT_TRUE(op().put(qurel::KeyExpr::try_from(key), qurel::QBytes(std::move(payload))).timestamp(stamp).wait());
  }
  void control(const std::string& channel, std::string_view text,
               std::optional<qurel::protocol::Timestamp> stamp = std::nullopt) {
    put(control_relay::input_key(prefix_, channel), std::vector<std::uint8_t>(text.begin(), text.end()), stamp);
  }
  // A stamp `age` behind the robot's fabric clock.
  qurel::protocol::Timestamp aged(std::chrono::microseconds age) const {
    return {NTP64::from_unix_us(core::time_sync::fabric_now_us() - static_cast<std::uint64_t>(age.count())),
            op().qid()};
  }
  // Reports `age_ms` and waits until the gate stored it.
  void report(std::uint32_t age_ms) {
    const auto before = gate_->state().snapshot().last_signal_at;
    put(control_relay::signal_key(prefix_), be32(age_ms));
    ASSERT_TRUE(eventually([&] {
      const auto now = gate_->state().snapshot();
      return now.last_signal_at != before && now.age_ms == age_ms;
    }));
  }

  std::optional<qurel::Sample> next() const {
    auto sample = outputs_->handler()->recv_for(10s);
    if (!sample || !*sample) return std::nullopt;
    return std::move(**sample);
  }
  static std::vector<std::uint8_t> bytes_of(const qurel::Sample& sample) {
    const auto bytes = sample.payload.to_bytes();
    return {bytes.bytes().begin(), bytes.bytes().end()};
  }
  std::string next_text() const {
    auto sample = next();
    if (!sample) return "<nothing>";
    const auto bytes = sample->payload.to_bytes();
    return {bytes.bytes().begin(), bytes.bytes().end()};
  }

  qurel::log::CaptureSink sink_;
  LoopbackPair pair_;
  std::unique_ptr<rt::Runtime> runtime_;
  const std::string prefix_ = "velko/org/robot/control";
  std::optional<qurel::Subscriber> outputs_;
  std::optional<GateHandle> gate_;
  std::vector<qurel::runtime::TaskHandle<void>> tasks_;
};

TEST_F(ControlRelay, ForwardsEachChannelToItsGatedKeyWithPayloadAndTimestampUnchanged) {
  const core::GlobalTimeSyncGuard unsynced = core::GlobalTimeSyncGuard::install_unsynchronized();
  ASSERT_NO_FATAL_FAILURE(start({"joy", "arm"}, GateSettings{}));
  const qurel::protocol::Timestamp stamp{NTP64::from_unix_us(1'700'000'000'123'456), op().qid()};
  const std::vector<std::uint8_t> sealed = test_cipher().seal(prefix_ + "/arm", be32(9, 40)).value();
  put(prefix_ + "/joy", {0, 1, 2, 0xFF}, stamp);
  put(prefix_ + "/arm", sealed);

  // The channels' relays are independent: their outputs may come in either order.
  std::map<std::string, qurel::Sample> by_key;
  for (int i = 0; i < 2; ++i) {
    auto sample = next();
    ASSERT_TRUE(sample);
    by_key.emplace(sample->key_expr.to_string(), std::move(*sample));
  }
  ASSERT_EQ(by_key.count(prefix_ + "/gated/joy") + by_key.count(prefix_ + "/gated/arm"), 2u);
  const qurel::Sample& joy = by_key.at(prefix_ + "/gated/joy");
  const qurel::Sample& arm = by_key.at(prefix_ + "/gated/arm");
  EXPECT_EQ(joy.timestamp, stamp);
  EXPECT_EQ(bytes_of(joy), (std::vector<std::uint8_t>{0, 1, 2, 0xFF}));
  EXPECT_EQ(arm.timestamp, std::nullopt);
  EXPECT_EQ(bytes_of(arm), sealed);
  EXPECT_TRUE(sink_.contains("[control-relay] " + prefix_ + "/joy → " + prefix_ +
                             "/gated/joy (gate.enabled=false max_age=1000ms signal_window=500ms)"));
  EXPECT_TRUE(sink_.contains("[control-relay] frame-age signal listening on " + prefix_ + "/_gate/frame_age"));
}

TEST_F(ControlRelay, AnEmptyChannelListSpawnsNothing) {
  runtime_->block_on([&]() -> qurel::asio::awaitable<void> {
    auto [gate, listener] = control_relay::spawn_gate_owned(robot(), prefix_, GateSettings{}, std::nullopt);
    EXPECT_TRUE(control_relay::spawn_owned(robot(), prefix_, {}, gate).empty());
    tasks_.push_back(std::move(listener));
    co_return;
  }());
}

TEST_F(ControlRelay, WithholdsControlWhileFreshReportsSayTheVideoIsTooOld) {
  ASSERT_NO_FATAL_FAILURE(start({"joy"}, GateSettings{.max_age_ms = 100, .signal_window_ms = 600'000, .enabled = true}));
  control("joy", "before");
  EXPECT_EQ(next_text(), "before");  // no report yet

  ASSERT_NO_FATAL_FAILURE(report(100));
  // The count is logged with the first drop a second or more after the window began.
  ASSERT_TRUE(eventually([&] {
    control("joy", "withheld");
    return sink_.contains("[control-relay] " + prefix_ + "/joy gated ");
  }, 20s));
  EXPECT_TRUE(sink_.contains(" msgs in last 1s (age signal ≥ 100ms)"));
  EXPECT_EQ(outputs_->handler()->try_recv().value(), std::nullopt);
}

TEST_F(ControlRelay, ReopensByItselfOnceTheLastReportIsOlderThanTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start({"joy"}, GateSettings{.max_age_ms = 100, .signal_window_ms = 300, .enabled = true}));
  ASSERT_NO_FATAL_FAILURE(report(5000));
  const Clock::time_point reported = *gate_->state().snapshot().last_signal_at;
  // Probes go out until one is forwarded; none may be before the window ran out.
  std::optional<Clock::time_point> forwarded;
  ASSERT_TRUE(eventually([&] {
    control("joy", "probe");
    if (auto sample = outputs_->handler()->recv_for(20ms); sample && *sample) forwarded = Clock::now();
    return forwarded.has_value();
  }));
  EXPECT_GT(*forwarded - reported, 300ms);
}

TEST_F(ControlRelay, WithAKeyIgnoresAPlainReportAndLogsTheFailure) {
  const std::string signal = control_relay::signal_key(prefix_);
  ASSERT_NO_FATAL_FAILURE(start({"joy"}, GateSettings{.enabled = true}, test_cipher()));
  put(signal, be32(5000));
  ASSERT_TRUE(eventually([&] {
    return sink_.contains("[control-relay] " + signal + " e2e authentication failed: invalid argument: e2e envelope is truncated");
  }));
  EXPECT_EQ(gate_->state().snapshot().last_signal_at, std::nullopt);
  put(signal, test_cipher().seal(signal, be32(42)).value());
  ASSERT_TRUE(eventually([&] { return gate_->state().snapshot().age_ms == 42u; }));
}

// A synced fabric clock: the operator's session plays the relay's time service.
class StaleControl : public ControlRelay {
 protected:
  void SetUp() override {
    standin_.emplace(op());
    sync_.emplace(core::TimeSync::start(robot(), qurel::runtime::executor(qurel::runtime::QRuntime::Net)));
    sync_->install_global();
    ASSERT_TRUE(eventually([] { return core::time_sync::synced(); }, 20s));
  }
  std::optional<core::test_support::RelayTimeStandIn> standin_;
  std::optional<core::TimeSync> sync_;
};

TEST_F(StaleControl, DropsOldControlWhileSyncedAndReportsTheDropsOncePerWindow) {
  ASSERT_NO_FATAL_FAILURE(start({"joy"}, GateSettings{}));
  control("joy", "old", aged(5s));
  control("joy", "fresh", aged(200ms));
  control("joy", "unstamped");
  EXPECT_EQ(next_text(), "fresh");
  EXPECT_EQ(next_text(), "unstamped");
  // A report comes with the first drop a second or more after the window started.
  ASSERT_TRUE(eventually([&] {
    control("joy", "old", aged(5s));
    return sink_.contains("[control-relay] " + prefix_ + "/joy rejected ");
  }, 20s));
}

TEST_F(StaleControl, ForwardsOldControlWhileTheClockIsUnsynced) {
  ASSERT_NO_FATAL_FAILURE(start({"joy"}, GateSettings{}));
  const core::GlobalTimeSyncGuard unsynced = core::GlobalTimeSyncGuard::install_unsynchronized();
  ASSERT_FALSE(core::time_sync::synced());
  control("joy", "old", aged(5s));
  EXPECT_EQ(next_text(), "old");
}

}  // namespace
}  // namespace velko::robot_io
