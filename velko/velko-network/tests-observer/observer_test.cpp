// The observer task on real sessions. A program of its own: starting an observer switches on
// process-wide recording flags that nothing turns off.

#include <velko/network/brain_control.hpp>
#include <velko/network/brain_l1.hpp>
#include <velko/network/frame_telemetry.hpp>
#include <velko/network/gcc.hpp>
#include <velko/network/levers.hpp>
#include <velko/network/network_state_observer.hpp>
#include <velko/network/network_state_signals.hpp>
#include <velko/network/test_support/sealed_box.hpp>

#include <velko/core/base64.hpp>
#include <velko/core/test_support/loopback_pair.hpp>
#include <velko/core/test_support/relay_ca.hpp>
#include <velko/core/test_support/relay_router.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_pki/test_ca.hpp>
#include <qurel/test_support/eventually.hpp>
#include <qurel/test_support/scoped_env.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace observer_test {
namespace {

using namespace std::chrono_literals;
namespace ns = velko::network::network_state;
namespace ft = velko::network::frame_telemetry;
using qurel::test_support::eventually;
using qurel::test_support::ScopedEnv;
using velko::core::test_support::LoopbackPair;

constexpr const char* kStateKey = "velko/acme/r1/stats/network_state";
constexpr const char* kBundleKey = "velko/acme/r1/stats/causal/robot/front";
constexpr std::string_view kTarget = "velko_network::network_state";

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Everything a subscriber receives on one key.
class Received {
 public:
  Received(const qurel::Session& session, const std::string& key) {
    auto declared = session.declare_subscriber(qurel::KeyExpr::try_from(key))
                        .callback([this](qurel::Sample sample) {
                          const auto bytes = sample.payload.to_bytes();
                          std::lock_guard lock(mutex_);
                          payloads_.emplace_back(bytes.bytes().begin(), bytes.bytes().end());
                        })
                        .wait();
    if (!declared) throw std::runtime_error("subscriber: " + declared.error().to_string());
    subscriber_.emplace(std::move(*declared));
  }
  std::vector<std::vector<std::uint8_t>> taken() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  bool wait_for(std::size_t n) const {
    return eventually([&] { return taken().size() >= n; }, 30s);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> payloads_;
  std::optional<qurel::Subscriber> subscriber_;
};

// The lines of the observer's log target.
std::vector<std::string> lines(const qurel::log::CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.target == kTarget) out.push_back(line.text);
  }
  return out;
}

bool logged(const qurel::log::CaptureSink& logs, std::string_view needle) {
  return eventually([&] {
    for (const std::string& line : lines(logs)) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }, 30s);
}

using ForecastWatch = qurel::sync::Watch<std::optional<velko::network::stats_driver::ForecastSnapshot>>;

struct Observed {
  ForecastWatch::Sender forecast;
  ns::SpawnedObserver observer;
};

// What a test varies of the options.
struct Extra {
  std::string org = "acme";
  std::optional<std::string> router_endpoint{};
  std::optional<velko::core::auth::ClientCert> client_cert{};
};

Observed start(qurel::link_test::TestRuntime& rt, const qurel::Session& control, Extra extra = {}) {
  auto [sender, receiver] = ForecastWatch::make(std::nullopt);
  auto observer = ns::spawn_observer({.executor = rt.executor(),
                                      .control = control,
                                      .org = std::move(extra.org),
                                      .robot = "r1",
                                      .session_id = "s-test",
                                      .router_endpoint = std::move(extra.router_endpoint),
                                      .client_cert = std::move(extra.client_cert),
                                      .forecast = std::move(receiver)});
  if (!observer) throw std::runtime_error("no observer");
  return Observed{std::move(sender), std::move(*observer)};
}

// The robot's client certificate, as the cloud API would issue it, under `ca`.
velko::core::auth::ClientCert client_cert(const qurel::test_pki::TestCa& ca) {
  const qurel::test_pki::IssuedCert issued = ca.client("robot-r1");
  velko::core::auth::ClientCert cert;
  cert.cert_pem = issued.cert_pem;
  cert.key_pem = qurel::config::SecretString(issued.key_pem);
  return cert;
}

TEST(ObserverStart, WithoutASessionIdNothingStartsAndNoFlagChanges) {
  qurel::link_test::TestRuntime rt(1);
  LoopbackPair pair;
  auto [sender, receiver] = ForecastWatch::make(std::nullopt);
  EXPECT_FALSE(ns::spawn_observer({.executor = rt.executor(), .control = pair.first(), .org = "acme", .robot = "r1",
                                   .forecast = std::move(receiver)})
                   .has_value());
  EXPECT_FALSE(ns::ENABLED.load());
  EXPECT_FALSE(ns::PUBLISHER_PRESSURE_ENABLED.load());
  EXPECT_FALSE(ft::ENABLED.load());
  EXPECT_FALSE(LoopbackPair::wait_for_subscriber(pair.second(), "velko/acme/r1/stats/e2e", 200ms))
      << "no statistics subscriber was declared";
}

// Published records: sealed to a test key at 1 Hz with control off (the feed untouched), plain
// at 20 Hz with control on (the feed carrying tick numbers); published numbers count
// publications.
TEST(ObserverPublication, SealedOrPlainAtTheRateOfTheControlSwitch) {
  for (const bool control : {false, true}) {
    SCOPED_TRACE(control ? "control on" : "control off");
    const velko::network::test_support::KeyPair recipient;
    ScopedEnv control_env("VELKO_BRAIN_CONTROL", control ? "1" : "0");
    ScopedEnv key_env("VELKO_BRAIN_PUBKEY",
                      control ? std::string("off") : velko::core::base64::encode(recipient.pk));
    ScopedEnv hz_env("VELKO_BRAIN_HZ", std::nullopt);
    qurel::log::CaptureSink logs;
    qurel::link_test::TestRuntime rt(1);
    LoopbackPair pair;
    const Received states(pair.second(), kStateKey);
    // Routes in place first, so that the first publication arrives too.
    ASSERT_TRUE(LoopbackPair::wait_for_subscriber(pair.first(), kStateKey));
    Observed o = start(rt, pair.first());
    EXPECT_TRUE(ns::ENABLED.load());
    EXPECT_TRUE(ns::PUBLISHER_PRESSURE_ENABLED.load());

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(states.wait_for(3));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(ft::ENABLED.load());
    const auto payloads = states.taken();
    for (std::size_t i = 0; i < 3; ++i) {
      std::string text = text_of(payloads[i]);
      if (!control) {
        ASSERT_TRUE(text.starts_with("VEN1")) << i;
        const auto opened = velko::network::test_support::open_envelope(payloads[i], recipient);
        ASSERT_TRUE(opened.has_value()) << i;
        text = text_of(*opened);
      }
      ASSERT_TRUE(text.starts_with("{")) << text;
      const nlohmann::json record = nlohmann::json::parse(text);
      EXPECT_EQ(record.at("sequence_number"), i + 1) << text;
      EXPECT_EQ(record.at("session_id"), "s-test");
    }
    if (!control) {
      // The first tick publishes at once and the next a second later each: three take 2 s.
      EXPECT_GE(took, 1900ms);
      EXPECT_FALSE(o.observer.feed.has_changed()) << "control off: the feed is not fed";
      EXPECT_TRUE(logged(logs, "[brain-observe] telemetry payload encryption ON (sealed box)"));
    } else {
      ASSERT_TRUE(eventually([&] { return o.observer.feed.borrow().has_value(); }));
      ASSERT_TRUE(eventually([&] { return o.observer.feed.borrow()->sequence_number > 3; }));
      EXPECT_TRUE(logged(logs, "[brain-observe] telemetry payload encryption OFF (plaintext)"));
    }
    EXPECT_TRUE(logged(logs, "[brain-observe] read-only NetworkState observer started (velko/acme/r1/stats/"
                             "network_state) session=s-test → central logging ON"));
    o.observer.task.abort();
    ASSERT_TRUE(eventually([&] { return o.observer.task.is_finished(); }, 30s));
  }
}

// 5 Hz with control on: 20 ticks a second, every fourth publishing; the feed carries the tick
// number, the published record the publication number.
TEST(ObserverPublication, FeedCountsTicksAndPublicationsCountThemselves) {
  ScopedEnv control_env("VELKO_BRAIN_CONTROL", "1");
  ScopedEnv key_env("VELKO_BRAIN_PUBKEY", "off");
  ScopedEnv hz_env("VELKO_BRAIN_HZ", "5");
  qurel::link_test::TestRuntime rt(1);
  LoopbackPair pair;
  std::mutex mutex;
  // (published sequence number, the feed's at that moment)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::optional<ns::SpawnedObserver> observer;
  auto subscriber = pair.second()
                        .declare_subscriber(qurel::KeyExpr::try_from(kStateKey))
                        .callback([&](qurel::Sample sample) {
                          const auto bytes = sample.payload.to_bytes();
                          const auto record = nlohmann::json::parse(
                              std::string(bytes.bytes().begin(), bytes.bytes().end()));
                          std::lock_guard lock(mutex);
                          const auto feed = observer ? observer->feed.borrow() : std::nullopt;
                          seen.emplace_back(record.at("sequence_number").get<std::uint64_t>(),
                                            feed ? feed->sequence_number : 0);
                        })
                        .wait();
  ASSERT_TRUE(subscriber.has_value());
  ASSERT_TRUE(LoopbackPair::wait_for_subscriber(pair.first(), kStateKey));
  {
    std::lock_guard lock(mutex);
    observer = start(rt, pair.first()).observer;
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() >= 3;
  }));
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].first, i + 1);
    // Publication n is made at tick 4n - 3, after that tick went to the feed.
    EXPECT_GE(seen[i].second, 4 * (i + 1) - 3) << "publication " << i + 1;
  }
  observer->task.abort();
}

// Summary lines with VELKO_BRAIN_LOG; the feed follows the forecast it reads.
TEST(ObserverPublication, SummaryLinesAndTheForecastInTheFeed) {
  ScopedEnv control_env("VELKO_BRAIN_CONTROL", "1");
  ScopedEnv log_env("VELKO_BRAIN_LOG", "");
  ScopedEnv hz_env("VELKO_BRAIN_HZ", "100");
  qurel::log::CaptureSink logs;
  qurel::link_test::TestRuntime rt(1);
  LoopbackPair pair;
  Observed o = start(rt, pair.first());
  velko::network::stats_driver::ForecastSnapshot forecast;
  forecast.target_bitrate_kbps = 1234;
  o.forecast.send_replace(forecast);
  ASSERT_TRUE(eventually([&] {
    const auto state = o.observer.feed.borrow();
    return state && state->ceiling_kbps == 1234 && state->validity.forecast_active;
  }));
  EXPECT_TRUE(logged(logs, "[classifier] floor="));
  EXPECT_TRUE(logged(logs, "[brain-observe] regime="));
  EXPECT_TRUE(logged(logs, "[brain-observe+] qd/rtt="));
  o.observer.task.abort();
}

TEST(ObserverFallbacks, NoCertificateOrAnUndeclarablePublisherKeepsTheTicksGoing) {
  ScopedEnv control_env("VELKO_BRAIN_CONTROL", "1");
  ScopedEnv key_env("VELKO_BRAIN_PUBKEY", "off");
  qurel::log::CaptureSink logs;
  qurel::link_test::TestRuntime rt(1);
  LoopbackPair pair;
  {
    const Received states(pair.second(), kStateKey);
    Observed o = start(rt, pair.first(), {.router_endpoint = "quic/127.0.0.1:9"});
    EXPECT_TRUE(logged(logs, "[brain-observe] no mTLS client certificate for dedicated telemetry session — using "
                             "authenticated ctrl_session"));
    EXPECT_TRUE(states.wait_for(1)) << "published on the control session";
    o.observer.task.abort();
  }
  {
    // An organisation that is no key chunk: no publisher, the ticks and the feed go on.
    Observed o = start(rt, pair.first(), {.org = "a*b"});
    EXPECT_TRUE(logged(logs, "[brain-observe] network_state publisher failed; logging only"));
    ASSERT_TRUE(eventually([&] {
      const auto state = o.observer.feed.borrow();
      return state && state->sequence_number >= 3;
    }));
    o.observer.task.abort();
  }
}

// The hostile endpoint stays one endpoint that the stack refuses; the observer falls back with
// a warning, and no piece of the key shows in any line.
TEST(ObserverFallbacks, ARefusedTelemetrySessionFallsBackWithoutShowingTheKey) {
  ScopedEnv control_env("VELKO_BRAIN_CONTROL", "1");
  ScopedEnv key_env("VELKO_BRAIN_PUBKEY", "off");
  const qurel::test_pki::TestCa ca = qurel::test_pki::TestCa::root("Observer Test CA");
  const velko::core::auth::ClientCert cert = client_cert(ca);
  const std::string key_base64 = velko::core::base64::encode(cert.key_pem.expose_secret());

  qurel::log::CaptureSink logs;
  qurel::link_test::TestRuntime rt(1);
  LoopbackPair pair;
  const Received states(pair.second(), kStateKey);
  Observed o = start(rt, pair.first(),
                     {.router_endpoint = R"(quic/127.0.0.1:1","listen":{"endpoints":["tcp/127.0.0.1:1"]},"x":")",
                      .client_cert = cert});
  ASSERT_TRUE(logged(logs, "— falling back to ctrl_session") || logged(logs, "— using ctrl_session"));
  EXPECT_TRUE(states.wait_for(1)) << "published on the control session";
  o.observer.task.abort();
  for (const auto& line : logs.lines()) {
    for (std::size_t at = 0; at + 8 <= key_base64.size(); ++at) {
      ASSERT_EQ(line.text.find(key_base64.substr(at, 8)), std::string::npos) << line.text;
    }
  }
}

// The dedicated session through a relay that requires client certificates: it opens, carries
// the records and the incident collector, and closes when the observer is aborted.
TEST(ObserverDedicatedSession, OpensThroughTheRelayAndClosesWhenAborted) {
  velko::core::test_support::trust_relay_ca(std::filesystem::temp_directory_path());
  ScopedEnv control_env("VELKO_BRAIN_CONTROL", "0");
  ScopedEnv key_env("VELKO_BRAIN_PUBKEY", "off");
  const qurel::test_pki::TestCa ca = qurel::test_pki::TestCa::root("Robot Client CA");
  const velko::core::auth::ClientCert cert = client_cert(ca);

  qurel::log::CaptureSink logs;
  qurel::link_test::TestRuntime rt(1);
  velko::core::test_support::RelayRouter relay(
      {.client_ca_pem = ca.cert_pem(), .time = velko::core::test_support::RelayTimeStandInOptions{}});
  // The control session is the relay's own: what it publishes would reach the subscriber below
  // too, so the opened line is what tells the dedicated session carries the records.
  const Received states(relay.session(), kStateKey);
  const Received bundles(relay.session(), kBundleKey);
  Observed o = start(rt, relay.session(), {.router_endpoint = relay.quic_endpoint(), .client_cert = cert});
  ASSERT_TRUE(logged(logs, "[brain-observe] telemetry session opened (" + relay.quic_endpoint()));
  // The subscriber's route to a session that just opened may miss the first publications; those
  // that arrive count on one by one.
  ASSERT_TRUE(states.wait_for(2));
  const auto published = states.taken();
  EXPECT_EQ(nlohmann::json::parse(text_of(published[1])).at("sequence_number").get<std::uint64_t>(),
            nlohmann::json::parse(text_of(published[0])).at("sequence_number").get<std::uint64_t>() + 1);

  const auto trigger = [&](const std::string& incident) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string json = R"({"incident_id":")" + incident +
                             R"(","session_id":"s-test","track":"front","phase":"start","stall_start_epoch_ms":)" +
                             std::to_string(now_ms) + R"(,"post_ms":100})";
    const std::string key = "velko/acme/r1/stats/incident_trigger/" + incident;
    return relay.session().put(qurel::KeyExpr::try_from(key), qurel::QBytes(json)).wait().has_value();
  };
  ASSERT_TRUE(LoopbackPair::wait_for_subscriber(relay.session(), "velko/acme/r1/stats/incident_trigger/i1"));
  ASSERT_TRUE(trigger("i1"));
  ASSERT_TRUE(bundles.wait_for(1)) << "the collector answers on the dedicated session";
  const nlohmann::json part = nlohmann::json::parse(text_of(bundles.taken()[0]));
  EXPECT_EQ(part.at("bundle_id"), "robot-i1-start");
  EXPECT_FALSE(part.at("records").empty()) << "the observer's states are in the window";

  o.observer.task.abort();
  // The feed's sender went with the task.
  ASSERT_TRUE(eventually([&] { return o.observer.feed.changed_or_closed(); }, 30s));
  // The collector's subscription went with the dedicated session.
  ASSERT_TRUE(eventually(
      [&] { return !LoopbackPair::wait_for_subscriber(relay.session(), "velko/acme/r1/stats/incident_trigger/i2", 100ms); },
      30s));
  const std::size_t before = bundles.taken().size();
  ASSERT_TRUE(trigger("i2"));
  EXPECT_FALSE(eventually([&] { return bundles.taken().size() > before + 1; }, 1500ms))
      << "a trigger after the abort is not answered";
}

// ---- The adaptation loop: observer, level-1 controller, broker and allocator

namespace lv = velko::network::levers;
namespace l1 = velko::network::brain_l1;
using Levers = std::vector<lv::LeverCommand>;

// The next levers of `mailbox`, or nothing when none came within `patience`.
std::optional<Levers> recv_within(qurel::link_test::TestRuntime& rt, const lv::LeverCommandReceiver& mailbox,
                                  std::chrono::milliseconds patience) {
  return rt.block_on([](lv::LeverCommandReceiver mailbox,
                        std::chrono::milliseconds patience) -> boost::asio::awaitable<std::optional<Levers>> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, patience);
    auto first = co_await (mailbox.recv() || timer.async_wait(boost::asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return std::nullopt;
  }(mailbox, patience));
}

// Levers of `mailbox` until `done` holds of everything received (true), or 30 s passed.
template <class Done>
bool levers_until(qurel::link_test::TestRuntime& rt, const lv::LeverCommandReceiver& mailbox, Levers& got, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done(got)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (auto more = recv_within(rt, mailbox, 500ms)) got.insert(got.end(), more->begin(), more->end());
  }
  return true;
}

std::optional<std::uint32_t> last_bitrate(const Levers& levers) {
  for (auto it = levers.rbegin(); it != levers.rend(); ++it) {
    if (const auto* bitrate = std::get_if<lv::SetBitrate>(&*it)) return bitrate->kbps;
  }
  return std::nullopt;
}

TEST(AdaptationLoop, RecordedLossAndDatagramModeBecomeLeversAndAnExternalCeilingLowersTheSplit) {
  ScopedEnv control_env("VELKO_BRAIN_CONTROL", "1");
  ScopedEnv key_env("VELKO_BRAIN_PUBKEY", "off");
  qurel::link_test::TestRuntime rt(1);
  LoopbackPair pair;
  const auto broker = lv::VideoLeverBroker::create();
  const lv::LeverCommandReceiver front(broker->register_track("front"));
  const lv::LeverCommandReceiver rear(broker->register_track("rear"));
  auto [allocator, allocator_task] = velko::network::gcc::SharedGccTask::create(false, std::chrono::steady_clock::now());

  Observed o = start(rt, pair.first());
  velko::network::stats_driver::ForecastSnapshot forecast;
  forecast.target_bitrate_kbps = 3000;
  o.forecast.send_replace(forecast);
  const auto controller = l1::spawn_owned(
      {.executor = rt.executor(),
       .tracks = {{.name = "front", .min_kbps = 200, .max_kbps = 4000, .floor_kbps = 200},
                  {.name = "rear", .min_kbps = 200, .max_kbps = 4000, .floor_kbps = 200}},
       .states = o.observer.feed,
       .broker = broker,
       .window = 8,
       .ceiling = allocator.ceiling_authority(),
       .base_fps = 30});
  // What the media senders and the wire-mode supervisor report.
  ns::record_wire_mode("front", "datagram");
  ns::record_wire_mode("rear", "datagram");
  ns::record_chunk_sent(200);
  const std::vector<std::uint64_t> lost = {40, 41, 42, 43, 44, 45, 46, 47};
  ns::record_nacked(lost);

  Levers got;
  ASSERT_TRUE(levers_until(rt, front, got, [](const Levers& levers) {
    const bool repair = std::any_of(levers.begin(), levers.end(),
                                    [](const lv::LeverCommand& l) { return std::holds_alternative<lv::SetRepairRate>(l); });
    return repair && last_bitrate(levers).has_value();
  }));
  // The burst of eight lost chunks asks for more repair than a clean path's 0.1.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const lv::LeverCommand& l) {
    const auto* repair = std::get_if<lv::SetRepairRate>(&l);
    return repair != nullptr && repair->rate > 0.1f;
  }));
  const std::uint32_t before = *last_bitrate(got);
  EXPECT_GT(before, 500u) << "the split of a 3,000 kbps ceiling";
  Levers got_rear;
  ASSERT_TRUE(levers_until(rt, rear, got_rear, [](const Levers& levers) { return last_bitrate(levers).has_value(); }));

  // An operator's external ceiling on brain/control.
  const auto commands = velko::network::brain_control::spawn_brain_control_owned(rt.executor(), pair.first(), "acme",
                                                                                  "r1", broker, &allocator);
  ASSERT_TRUE(commands.has_value());
  const std::string command_key = "velko/acme/r1/brain/control";
  ASSERT_TRUE(LoopbackPair::wait_for_subscriber(pair.second(), command_key));
  ASSERT_TRUE(pair.second().put(qurel::KeyExpr::try_from(command_key), qurel::QBytes(std::string(R"({"ceiling_kbps":500})")))
                  .wait()
                  .has_value());
  Levers after;
  ASSERT_TRUE(levers_until(rt, front, after, [](const Levers& levers) {
    const auto kbps = last_bitrate(levers);
    return kbps && *kbps <= 500;
  })) << "the next split stays under the external ceiling";

  commands->abort();
  controller.abort();
  o.observer.task.abort();
}

}  // namespace
}  // namespace observer_test
