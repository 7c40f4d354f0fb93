#include <velko/auto_mode/supervisor.hpp>

#include <velko/network/network_state_signals.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace velko::auto_mode {
namespace {

using namespace std::chrono_literals;
using media_wire::WireMode;
using qurel::test_support::eventually;
using track_settings::AutoConfig;

// A short window and dwell, so that a decision comes within half a second.
const AutoConfig fast{.window_ms = 500, .dwell_to_datagram_ms = 100, .dwell_to_reliable_ms = 1000};

// Publishes a connection's statistics every 5 ms, as a QUIC link's poller would, under a
// connection id of the test's own: both round-trip time and loss high.
class BadLink {
 public:
  explicit BadLink(std::uint64_t connection)
      : thread_([connection](std::stop_token stop) {
          qurel::links::QuicStats s;
          s.connection_id = connection;
          s.rtt_us = 100'000;
          while (!stop.stop_requested()) {
            s.sampled_at = std::chrono::steady_clock::now();
            s.sent_packets += 100;
            s.lost_packets += 10;
            s.udp_tx_bytes += 10'000;
            s.udp_rx_bytes += 5'000;
            qurel::links::stats::publish(s);
            std::this_thread::sleep_for(5ms);
          }
          qurel::links::stats::remove(connection);
        }) {}

 private:
  std::jthread thread_;
};

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() : runtime_(std::move(rt::Runtime::multi_thread("auto-mode-test", 1).value())) {}

  void start(const AutoConfig& settings) {
    auto [sender, receiver] = qurel::sync::Watch<bool>::make(false);
    presence_.emplace(std::move(sender));
    task_ = runtime_->block_on([&]() -> qurel::asio::awaitable<qurel::runtime::TaskHandle<void>> {
      co_return spawn("robot/cam", std::move(receiver), override_, mode_, settings);
    }());
  }
  void subscribers(bool present) { presence_->send_replace(present); }
  WireMode mode() const { return mode_->load(); }

  qurel::log::CaptureSink sink_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<std::atomic<bool>> override_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<WireMode>> mode_ = std::make_shared<std::atomic<WireMode>>(WireMode::Reliable);
  std::optional<qurel::sync::Watch<bool>::Sender> presence_;
  qurel::runtime::TaskHandle<void> task_;
};

TEST_F(Supervisor, JudgesOnlyWhileSubscribedAndFallsBackToReliableWhenTheLastOneLeaves) {
  namespace network_state = network::network_state;
  network_state::ENABLED = true;  // this program's only recorder
  start(fast);
  ASSERT_TRUE(eventually([&] { return sink_.contains("[auto-mode robot/cam] supervisor up"); }));
  {
    BadLink link(0xA11A0001);
    // Twice what a decision and the dwell take: nothing happens without a subscriber.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(mode(), WireMode::Reliable);
    subscribers(true);
    ASSERT_TRUE(eventually([&] { return mode() == WireMode::Datagram; }));
    // The evaluations after the switch record the new mode.
    ASSERT_TRUE(eventually([] { return network_state::external_snapshot().wire_mode == "datagram"; }));
    EXPECT_EQ(network_state::external_snapshot().path_issue, "quic_loss_hol");
  }
  EXPECT_TRUE(sink_.contains("[auto-mode robot/cam] video subscribers=true — health window reset"));
  EXPECT_TRUE(sink_.contains("[auto-mode robot/cam] Reliable → Datagram (rtt=100000us loss=10.00%"));
  subscribers(false);
  ASSERT_TRUE(eventually([&] { return mode() == WireMode::Reliable; }));
  EXPECT_TRUE(sink_.contains("[auto-mode robot/cam] video subscribers=false — health window reset"));
  EXPECT_TRUE(eventually([] { return network_state::external_snapshot().path_issue == "none"; }));
  task_.abort();
  const auto joined = task_.wait();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().to_string().find("task was aborted") != std::string::npos, true) << joined.error().to_string();
}

TEST_F(Supervisor, WithTheOverrideSetOnlyTheWindowsReset) {
  override_->store(true);
  mode_->store(WireMode::Datagram);  // as a lever left it
  start(fast);
  subscribers(true);
  ASSERT_TRUE(eventually([&] { return sink_.contains("video subscribers=true"); }));
  subscribers(false);
  ASSERT_TRUE(eventually([&] { return sink_.contains("video subscribers=false"); }));
  EXPECT_EQ(mode(), WireMode::Datagram);
}

TEST_F(Supervisor, EndsSilentlyWhenThePresenceWatchCloses) {
  start(fast);
  presence_.reset();
  ASSERT_TRUE(task_.wait());
  for (const auto& line : sink_.lines()) EXPECT_NE(line.level, qurel::log::Level::warn) << line.text;
}

}  // namespace
}  // namespace velko::auto_mode
