// The universal transport's link loops where the test must hold the bytes: over a TCP
// connection through a pausable relay (keep-alives, the lease, a flush that cannot finish) and
// over a link with a stream per priority (the per-priority write and read loops).
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <qurel/link_test/priority_memory_link.hpp>
#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>
#include <tuple>

namespace {

using namespace qurel;
using namespace qurel::transport;
using namespace std::chrono_literals;
using message::QoSType;
using protocol::CongestionControl;
using protocol::Priority;
using protocol::Reliability;
using transport_test::block_on_net;
using transport_test::TcpRelay;
using transport_test::TransportPair;
using transport_test::TransportPairOptions;

std::size_t count_lines(const log::CaptureSink& sink, std::string_view needle) {
  const auto lines = sink.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.text.find(needle) != std::string::npos; }));
}

// The bytes a lone KeepAlive batch takes on a stream, length prefix included.
std::vector<std::uint8_t> keep_alive_on_stream(std::uint16_t mtu) {
  WBatch w = WBatch::create({.mtu = mtu, .is_streamed = true, .is_compression = false});
  EXPECT_TRUE(w.encode(message::TransportMessage{message::KeepAlive{}}).has_value());
  EXPECT_TRUE(w.finalize(nullptr).has_value());
  return {w.bytes().begin(), w.bytes().end()};
}

// Cuts a stream's bytes into its batches (2-byte little-endian length, then the batch), each
// with its prefix; a partial batch at the end is left out.
std::vector<std::vector<std::uint8_t>> stream_batches(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const std::size_t len = bytes[at] | (std::size_t{bytes[at + 1]} << 8);
    if (at + 2 + len > bytes.size()) break;
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
    at += 2 + len;
  }
  return out;
}

TEST(UniversalRelayTest, AnIdleLinkSendsAKeepAliveEveryIntervalAndOutlivesThreeLeases) {
  TransportPairOptions options;
  options.relay = true;
  options.relay_options.record = 64 * 1024;
  options.config.unicast.lease = 500ms;
  options.config.unicast.keep_alive = 4;  // one every 125 ms
  const auto start = std::chrono::steady_clock::now();  // before the links start
  auto p = TransportPair::over_tcp(options);
  std::this_thread::sleep_for(1600ms);
  const std::array<std::vector<std::uint8_t>, 2> sent{p->relay->first_bytes(TcpRelay::Direction::ToTarget),
                                                      p->relay->first_bytes(TcpRelay::Direction::ToClient)};
  const auto elapsed = std::chrono::steady_clock::now() - start;  // after the bytes were taken
  EXPECT_EQ(p->a_handler->closed_count(), 0);
  EXPECT_EQ(p->b_handler->closed_count(), 0);
  EXPECT_EQ(p->a->get_links().size(), 1U);

  const auto expected = keep_alive_on_stream(p->a->links()->at(0).link->link().config().batch.mtu);
  const auto most = static_cast<std::size_t>(elapsed / 125ms);
  for (const auto& bytes : sent) {
    SCOPED_TRACE(&bytes == &sent[0] ? "a to b" : "b to a");
    const auto batches = stream_batches(bytes);
    // Nothing but keep-alives, one per interval: no more than the intervals that passed, and
    // not fewer than half (the timers run on a shared machine).
    for (const auto& batch : batches) EXPECT_EQ(batch, expected);
    EXPECT_LE(batches.size(), most);
    EXPECT_GE(batches.size(), most / 2);
  }
}

TEST(UniversalRelayTest, APausedRelayExpiresTheLeaseAndDeletesBothTransports) {
  TransportPairOptions options;
  options.relay = true;
  options.config.unicast.lease = 500ms;
  auto p = TransportPair::over_tcp(options);
  const std::string a_rx = p->a->links()->at(0).link->link().rx().to_string();
  const std::string b_rx = p->b->links()->at(0).link->link().rx().to_string();
  log::set_filter("debug");
  log::CaptureSink sink;
  p->relay->pause();
  ASSERT_TRUE(p->a_handler->wait_closed());
  ASSERT_TRUE(p->b_handler->wait_closed());
  for (const auto& rx : {a_rx, b_rx}) {
    EXPECT_EQ(count_lines(sink, fmt::format("RX task failed: {}: expired after 500 milliseconds", rx)), 1U) << rx;
  }
  for (const auto& [t, manager, handler] : {std::tuple{p->a, p->a_manager, p->a_handler},
                                            std::tuple{p->b, p->b_manager, p->b_handler}}) {
    EXPECT_EQ(handler->del_links().size(), 1U);
    EXPECT_TRUE(t->get_links().empty());
    // Give a second closed() a chance to show up before counting.
    (void)manager.tasks->terminate_all(10'000ms);
    EXPECT_EQ(handler->closed_count(), 1);
    EXPECT_FALSE(block_on_net(manager.table->get_transport_unicast(t->get_qid())).has_value());
  }
  log::reload_filter_from_env();
}

// a's writes pile up behind a relay that reads nothing. What a's socket and the relay's
// socket can take is bounded (fixed socket buffers of 64 KiB, doubled by the system, a
// segment over): some 400 KB, under nine batches. The writer holds at most 16 batches in its
// write. So of 40 messages queued (over three queues of 16), each filling a batch of its own,
// at least 15 (more than 700 KB) stay queued for good, whatever the writer is doing, and those
// queues never run empty: the writer never takes a lower queue's batch.
struct Backlog {
  std::unique_ptr<TransportPair> pair;
  // The payload size that fills a batch alone.
  std::size_t fill = 0;
  int queued = 0;
};
Backlog backlog_behind_paused_relay(TransportPairOptions options) {
  options.relay = true;
  options.relay_options.socket_buffer = 64 * 1024;
  options.dial_config = "so_sndbuf=65536";
  const std::array<Priority, 3> queues{Priority::DataHigh, Priority::Data, Priority::DataLow};
  for (const auto q : queues) options.config.queue_size[static_cast<std::size_t>(q)] = 16;
  Backlog backlog{TransportPair::over_tcp(options)};
  auto& p = backlog.pair;
  p->relay->pause(TcpRelay::Direction::ToTarget);
  // The small socket buffers lower the link's MTU: size the messages from it.
  backlog.fill = p->a->links()->at(0).link->link().config().batch.mtu - 128;
  for (int attempt = 0; attempt < 20'000 && backlog.queued < 40; ++attempt) {
    auto m = transport_test::push(backlog.fill, Reliability::BestEffort,
                                  QoSType(queues[static_cast<std::size_t>(attempt) % 3], CongestionControl::Drop, false));
    if (p->a->schedule(m) == true) {
      ++backlog.queued;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return backlog;
}

// Behind the backlog the flush must reach a batch that cannot go. The Background queue is
// never taken from, so once its two batches are filled a Close has no room.
TEST(UniversalRelayTest, AFlushThatCannotFinishGivesUpAfterOneInterval) {
  struct Row {
    const char* name;
    bool close_transport;
  };
  for (const Row row : {Row{"the write loop is cancelled", false}, Row{"the transport is closed", true}}) {
    SCOPED_TRACE(row.name);
    TransportPairOptions options;
    options.config.unicast.lease = 10s;
    options.config.unicast.keep_alive = 20;  // the flush limit: 500 ms per batch
    options.config.wait_before_close = 200ms;
    auto backlog = backlog_behind_paused_relay(options);
    ASSERT_EQ(backlog.queued, 40);
    auto& p = backlog.pair;
    int background = 0;
    for (;; ++background) {
      auto m = transport_test::push(backlog.fill, Reliability::BestEffort,
                                    QoSType(Priority::Background, CongestionControl::Drop, false));
      if (p->a->schedule(m) != true) break;
    }
    ASSERT_EQ(background, 2);
    const auto link = p->a->links()->at(0).link;
    log::set_filter("debug");
    log::CaptureSink sink;
    const auto start = std::chrono::steady_clock::now();
    if (row.close_transport) {
      ASSERT_TRUE(block_on_net(p->a->close(message::close_reason::kGeneric)).has_value());
      EXPECT_EQ(p->a_handler->closed_count(), 1);
      // The Close waited the wait before close for a batch, then was given up.
      EXPECT_TRUE(sink.contains(fmt::format("{}: Close not queued", link->to_string())));
    } else {
      ASSERT_TRUE(block_on_net(link->close()).has_value());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    log::reload_filter_from_env();
    EXPECT_TRUE(sink.contains(fmt::format("TX task failed: {}: flush failed after 500 ms", link->to_string())));
    // It waited the interval for the batch that could not go (after the wait before close
    // for the Close), and not much longer.
    EXPECT_GE(elapsed, row.close_transport ? 700ms : 500ms);
    EXPECT_LT(elapsed, 5s);
  }
}

// At least 15 backlog messages are still queued when the Control message comes: the writer,
// taking the most urgent queue first, sends it before them once the relay resumes.
TEST(UniversalRelayTest, AControlMessageQueuedBehindADataBacklogOvertakesItsTail) {
  auto backlog = backlog_behind_paused_relay({});
  ASSERT_EQ(backlog.queued, 40);
  auto& p = backlog.pair;
  auto control = transport_test::push(8, Reliability::Reliable, QoSType(Priority::Control, CongestionControl::Block, false));
  ASSERT_EQ(p->a->schedule(control), true);
  p->relay->resume();
  ASSERT_TRUE(p->b_handler->wait_messages(41, 30s));
  const auto messages = p->b_handler->messages();
  const auto at = std::find_if(messages.begin(), messages.end(),
                               [](const auto& m) { return m.qos().priority() == Priority::Control; });
  ASSERT_NE(at, messages.end());
  EXPECT_GE(messages.end() - at - 1, 15);
}

// A transport over one end of a link with a stream per priority; the test holds the other end.
class UniversalStreamsTest : public ::testing::Test {
 protected:
  // `keep_alive` is the write loops' interval, `lease` the read loops'. Without `run_tx` the
  // write loops wait for start_tx_().
  void start(std::chrono::milliseconds keep_alive, std::chrono::milliseconds lease, bool run_tx = true,
             TransportManagerConfig config = {}) {
    std::tie(ours_, theirs_) = link_test::PriorityMemoryLink::pair();
    config.unicast.lease = keep_alive;
    config.unicast.keep_alive = 1;
    manager_ = transport_test::make_manager(config);
    t_ = TransportUnicastUniversal::make(manager_, transport_test::config_for(transport_test::id("c3"), true, 0),
                                         std::nullopt)
             .value();
    handler_ = std::make_shared<transport_test::RecordingPeerHandler>();
    t_->set_callback(handler_);
    TransportLinkUnicastConfig link_config;
    link_config.batch = {.mtu = 65535, .is_streamed = true, .is_compression = false};
    peer_.emplace(TransportLinkUnicast::create(links::LinkUnicast::single(theirs_), link_config));
    LinkUnicastWithOpenAck with_ack{TransportLinkUnicast::create(links::LinkUnicast::single(ours_), link_config),
                                    std::nullopt, std::nullopt};
    auto added = block_on_net(t_->add_link(std::move(with_ack), 1, lease));
    ASSERT_TRUE(added.has_value());
    if (run_tx) {
      added->start_tx();
    } else {
      start_tx_ = std::move(added->start_tx);
    }
    added->start_rx();
  }
  ~UniversalStreamsTest() override {
    if (t_) block_on_net(t_->delete_transport());
    if (manager_.tasks) (void)manager_.tasks->terminate_all(10'000ms);
  }
  // Sends a lone KeepAlive on the stream of `priority` from the test's end.
  void peer_keep_alive(std::uint8_t priority) {
    auto tx = peer_->tx();
    const message::TransportMessage keep_alive{message::KeepAlive{}};
    ASSERT_TRUE(block_on_net(tx.send(keep_alive, priority)).has_value());
  }
  void schedule(Priority priority) {
    auto m = transport_test::push(16, Reliability::Reliable, QoSType(priority, CongestionControl::Block, false));
    ASSERT_EQ(t_->schedule(m), true);
  }
  bool wait_writes(std::uint8_t priority, std::size_t n) const {
    for (int i = 0; i < 1000 && ours_->writes(priority) < n; ++i) std::this_thread::sleep_for(5ms);
    return ours_->writes(priority) >= n;
  }

  std::shared_ptr<link_test::PriorityMemoryLink> ours_;
  std::shared_ptr<link_test::PriorityMemoryLink> theirs_;
  std::optional<TransportLinkUnicast> peer_;
  TransportManagerRef manager_;
  std::shared_ptr<TransportUnicastUniversal> t_;
  std::shared_ptr<transport_test::RecordingPeerHandler> handler_;
  StartAction start_tx_;
};

TEST_F(UniversalStreamsTest, KeepAlivesLeaveOnlyOnTheControlStreamAndTrafficOnAnyStreamPostponesThem) {
  start(500ms, 60s);
  // Idle: keep-alives on the Control stream only.
  ASSERT_TRUE(wait_writes(0, 2));
  for (std::uint8_t p = 1; p < 8; ++p) EXPECT_EQ(ours_->writes(p), 0U) << int{p};

  // A batch on the Data stream every 50 ms for four intervals: no keep-alive goes out.
  schedule(Priority::Data);
  ASSERT_TRUE(wait_writes(static_cast<std::uint8_t>(Priority::Data), 1));
  const std::size_t keep_alives = ours_->writes(0);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    schedule(Priority::Data);
  }
  EXPECT_EQ(ours_->writes(0), keep_alives);
  // The traffic went on the Data stream only (messages may share batches: writes are fewer).
  for (std::uint8_t p = 1; p < 8; ++p) {
    if (p != static_cast<std::uint8_t>(Priority::Data)) {
      EXPECT_EQ(ours_->writes(p), 0U) << int{p};
    }
  }
  // Idle again: they come back.
  EXPECT_TRUE(wait_writes(0, keep_alives + 1));
  EXPECT_EQ(handler_->closed_count(), 0);
}

TEST_F(UniversalStreamsTest, TrafficOnAnyStreamHoldsTheLeaseWhichExpiresOnce) {
  start(60s, 500ms);
  log::set_filter("debug");
  log::CaptureSink sink;
  // Three leases with keep-alives on the Background stream only.
  for (int i = 0; i < 30; ++i) {
    peer_keep_alive(static_cast<std::uint8_t>(Priority::Background));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(handler_->closed_count(), 0);
  EXPECT_EQ(t_->get_links().size(), 1U);
  // Silence: the lease ends the link, once.
  ASSERT_TRUE(handler_->wait_closed());
  (void)manager_.tasks->terminate_all(10'000ms);
  log::reload_filter_from_env();
  EXPECT_EQ(count_lines(sink, "expired after 500 milliseconds"), 1U);
  EXPECT_EQ(handler_->del_links().size(), 1U);
  EXPECT_EQ(handler_->closed_count(), 1);
}

TEST_F(UniversalStreamsTest, AWriteErrorOnOneStreamRemovesTheLink) {
  start(60s, 60s);
  ours_->fail_writes(static_cast<std::uint8_t>(Priority::InteractiveLow), true);
  log::set_filter("debug");
  log::CaptureSink sink;
  schedule(Priority::InteractiveLow);
  ASSERT_TRUE(handler_->wait_closed());
  log::reload_filter_from_env();
  EXPECT_TRUE(sink.contains("TX task failed: Write error on memory link"));
  EXPECT_EQ(handler_->del_links().size(), 1U);
  EXPECT_TRUE(t_->get_links().empty());
}

// Each priority's loop flushes its own queue when the link closes; one that had nothing to
// flush, and so ended first, must not cut the others' flushes short.
TEST_F(UniversalStreamsTest, ClosingFlushesEveryQueue) {
  TransportManagerConfig config;
  const std::array<Priority, 3> queues{Priority::DataHigh, Priority::Data, Priority::DataLow};
  for (const auto q : queues) config.queue_size[static_cast<std::size_t>(q)] = 16;
  start(60s, 60s, false, config);
  for (const auto q : queues) {
    for (int i = 0; i < 16; ++i) {
      auto m = transport_test::push(60'000, Reliability::Reliable, QoSType(q, CongestionControl::Block, false));
      ASSERT_EQ(t_->schedule(m), true);
    }
  }
  start_tx_();
  block_on_net(t_->delete_transport());
  // One write per batch, each batch written once, by its loop or by the flush.
  for (const auto q : queues) EXPECT_EQ(ours_->writes(static_cast<std::uint8_t>(q)), 16U) << static_cast<int>(q);
  EXPECT_EQ(handler_->closed_count(), 1);
}

// Two transports over the link: each priority's batch goes on that priority's stream alone.
TEST(UniversalStreamsPairTest, EachPriorityTravelsOnItsOwnStream) {
  auto [a, b] = link_test::PriorityMemoryLink::pair();
  TransportPairOptions options;
  options.a_link.batch = {.mtu = 65535, .is_streamed = true, .is_compression = false};
  options.b_link.batch = options.a_link.batch;
  auto p = TransportPair::make(links::LinkUnicast::single(a), links::LinkUnicast::single(b), options);
  for (auto prio : protocol::kAllPriorities) {
    auto m = transport_test::push(16, Reliability::Reliable, QoSType(prio, CongestionControl::Block, false));
    ASSERT_EQ(p->a->schedule(m), true);
  }
  ASSERT_TRUE(p->b_handler->wait_messages(8));
  std::vector<Priority> arrived;
  for (const auto& m : p->b_handler->messages()) arrived.push_back(m.qos().priority());
  std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(arrived, std::vector<Priority>(protocol::kAllPriorities.begin(), protocol::kAllPriorities.end()));
  for (std::uint8_t s = 0; s < 8; ++s) EXPECT_EQ(a->writes(s), 1U) << int{s};
}

}  // namespace
