// The universal transport: link choice, scheduling, removal and close, the link loops, and
// the receive path.
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>
#include <qurel/transport_test/writer_probe_link.hpp>

#include <qurel/buffers/qbuf_writer.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/link_test/memory_link.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/transport/internal/unicast/writer_clock.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::transport;
using namespace std::chrono_literals;
using transport_test::WriterProbeLink;
using message::QoSType;
using protocol::CongestionControl;
using protocol::Priority;
using protocol::Reliability;
using transport_test::block_on_net;
using transport_test::id;
using transport_test::memory_link;
using transport_test::config_for;
using transport_test::make_manager;
using transport_test::TransportPair;
using transport_test::TransportPairOptions;

TransportLinkUnicastConfig link_config(std::optional<Reliability> rel, std::optional<std::pair<int, int>> range,
                                       TransportLinkUnicastDirection dir = TransportLinkUnicastDirection::Outbound) {
  TransportLinkUnicastConfig c;
  c.direction = dir;
  c.reliability = rel;
  if (range) {
    c.priorities = protocol::PriorityRange::make(static_cast<Priority>(range->first), static_cast<Priority>(range->second)).value();
  }
  return c;
}

TransportLinks table_of(const std::vector<TransportLinkUnicastConfig>& configs) {
  static const TransportManagerConfig config;
  static const std::vector<TransportPriorityTx> tx{TransportPriorityTx::create(protocol::Bits::U32).value()};
  TransportLinks links;
  for (const auto& c : configs) {
    links.push_back({TransportLinkUnicastUniversal::create(config, TransportLinkUnicast::create(memory_link(), c), tx).first,
                     LinkMark::Primary});
  }
  return links;
}

TEST(UniversalSelect, PicksByReliabilityThenNarrowestRange) {
  const auto rel = Reliability::Reliable;
  const auto be = Reliability::BestEffort;
  struct Row {
    const char* name;
    std::vector<TransportLinkUnicastConfig> links;
    Reliability reliability;
    Priority priority;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Row> rows{
      {"reliable to the stream", {link_config(rel, {{0, 7}}), link_config(be, {{0, 7}})}, rel, Priority::Data, 0},
      {"best effort to the datagrams", {link_config(rel, {{0, 7}}), link_config(be, {{0, 7}})}, be, Priority::Data, 1},
      {"equal widths keep the first", {link_config(rel, {{4, 5}}), link_config(rel, {{5, 6}})}, rel, Priority::Data, 0},
      {"narrower later wins", {link_config(rel, {{0, 7}}), link_config(rel, {{5, 5}})}, rel, Priority::Data, 1},
      {"same reliability without range", {link_config(be, {{0, 7}}), link_config(rel, std::nullopt)}, rel,
       Priority::Data, 1},
      {"falls back to the first link", {link_config(be, {{0, 7}})}, rel, Priority::Data, 0},
      {"empty table", {}, rel, Priority::Data, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(select_link(table_of(row.links), row.reliability, row.priority), row.chosen) << row.name;
  }
}

// Every test of the sending side runs with the caller path on (true) and off (false).
std::string caller_path_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "CallerWrites" : "LoopWrites";
}

class UniversalTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<TransportUnicastUniversal> make(bool qos = true, bool multilink = false,
                                                  TransportManagerConfig config = {}) {
    config.caller_writes = GetParam();
    manager_ = make_manager(std::move(config));
    auto c = config_for(id("a1"), qos, 0);
    if (multilink) c.multilink = crypto::QPublicKey();
    return TransportUnicastUniversal::make(manager_, c, std::nullopt).value();
  }
  static AddLinkResult add(const std::shared_ptr<TransportUnicastUniversal>& t, TransportLinkUnicastConfig config,
                           bool pair = false) {
    std::optional<TransportLinkUnicast> second;
    if (pair) second = TransportLinkUnicast::create(memory_link(false), link_config(Reliability::BestEffort, std::nullopt));
    LinkUnicastWithOpenAck with_ack{TransportLinkUnicast::create(memory_link(), config), std::move(second), std::nullopt};
    return block_on_net(t->add_link(std::move(with_ack), 5, 10s));
  }
  ~UniversalTest() override { (void)manager_.tasks->terminate_all(10'000ms); }

  TransportManagerRef manager_;
};

TEST_P(UniversalTest, InboundLinksAreLimitedOutboundAndSecondaryAreNot) {
  const auto inbound = link_config(std::nullopt, std::nullopt, TransportLinkUnicastDirection::Inbound);
  const auto outbound = link_config(std::nullopt, std::nullopt);
  auto single = make(true, false);
  ASSERT_TRUE(add(single, inbound, true).has_value());  // a pair counts once
  auto refused = add(single, inbound);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, message::close_reason::kMaxLinks);
  EXPECT_TRUE(refused.error().error.message().ends_with("max num of links reached (1/1)"));
  EXPECT_TRUE(add(single, outbound).has_value());
  EXPECT_EQ(single->get_links().size(), 3U);
  block_on_net(single->delete_transport());

  TransportManagerConfig config;
  config.unicast.max_links = 2;
  auto multi = make(true, true, config);
  EXPECT_TRUE(add(multi, inbound).has_value());
  EXPECT_TRUE(add(multi, inbound).has_value());
  EXPECT_FALSE(add(multi, inbound).has_value());
  block_on_net(multi->delete_transport());
}

TEST_P(UniversalTest, OnlyTheFirstLinkSynchronisesTheReceiveState) {
  auto t = make();
  {
    auto first = add(t, link_config(std::nullopt, std::nullopt));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first->guard, TransportStatus::Synced);
  }
  auto handler = std::make_shared<transport_test::RecordingPeerHandler>();
  t->set_callback(handler);
  const BatchConfig cfg{.mtu = 1024, .is_streamed = false, .is_compression = false};
  const auto frame = [&](std::uint32_t sn) {
    WBatch w = WBatch::create(cfg);
    auto m = transport_test::push(4);
    EXPECT_EQ(w.encode(message::NetworkMessageRef(m), message::FrameHeader{Reliability::Reliable, sn, Priority::Data}),
              BatchEncode::Ok);
    RBatch r(cfg, buffers::QSlice::copy_of(w.bytes()));
    EXPECT_TRUE(r.initialize([] { return RxBuffer::unpooled(1024); }).has_value());
    return r;
  };
  const links::Link link = t->get_links()[0];
  auto first = frame(5);  // the peer's first number
  ASSERT_TRUE(t->read_messages(first, link).has_value());
  // A second link must not take the channel back before 5: a repeated 5 stays a duplicate.
  ASSERT_TRUE(add(t, link_config(std::nullopt, std::nullopt)).has_value());
  for (std::uint32_t sn : {5u, 6u}) {
    auto r = frame(sn);
    ASSERT_TRUE(t->read_messages(r, link).has_value());
  }
  EXPECT_EQ(handler->messages().size(), 2U);
  block_on_net(t->delete_transport());
}

TEST_P(UniversalTest, ScheduleDropsWithoutLinksAndClosesOnAStuckReliableMessage) {
  TransportManagerConfig config;
  config.wait_before_close = 20ms;
  config.queue_size.fill(1);
  auto t = make(true, false, config);
  auto small = link_config(std::nullopt, std::nullopt);
  small.batch.mtu = 1024;
  auto handler = std::make_shared<transport_test::RecordingPeerHandler>();
  t->set_callback(handler);
  message::NetworkMessage msg = transport_test::push(8, Reliability::Reliable, QoSType(Priority::Data, CongestionControl::Block, false));
  EXPECT_EQ(t->schedule(msg), false);  // no link: dropped, nothing closed
  EXPECT_EQ(handler->closed_count(), 0);

  // Never started, but kept: nothing is sent and no batch comes back.
  auto kept = add(t, small);
  ASSERT_TRUE(kept.has_value());
  kept->guard.reset();
  log::CaptureSink sink;
  message::NetworkMessage best_effort = transport_test::push(900, Reliability::BestEffort, QoSType(Priority::Data, CongestionControl::Block, false));
  message::NetworkMessage big = transport_test::push(900, Reliability::Reliable, QoSType(Priority::Data, CongestionControl::Block, false));
  EXPECT_EQ(t->schedule(big), true);   // the queue's one batch
  EXPECT_EQ(t->schedule(best_effort), false);  // droppable: dropped only
  EXPECT_FALSE(sink.contains("Unable to push"));
  EXPECT_EQ(t->schedule(big), false);
  EXPECT_TRUE(handler->wait_closed());
  EXPECT_TRUE(sink.contains("Unable to push non droppable network message to a1. Closing transport!"));
  EXPECT_EQ(handler->closed_count(), 1);
  // Closed: links refused, messages dropped.
  auto refused = add(t, link_config(std::nullopt, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.message(), "Transport with peer a1 is closed");
  EXPECT_EQ(t->schedule(msg), false);
}

TEST_P(UniversalTest, BlockFirstTakesOneTurnPerPriorityAndLink) {
  TransportManagerConfig config;
  config.queue_size.fill(1);
  config.wait_before_drop = {5ms, 5ms};
  config.wait_before_close = 300ms;
  auto t = make(true, false, config);
  auto small = link_config(std::nullopt, std::nullopt);
  small.batch.mtu = 1024;
  auto kept = add(t, small);  // not started: batches stay
  ASSERT_TRUE(kept.has_value());
  kept->guard.reset();
  const QoSType bf(Priority::Data, CongestionControl::BlockFirst, false);
  message::NetworkMessage fill = transport_test::push(900, Reliability::Reliable, bf);
  EXPECT_EQ(t->schedule(fill), true);  // pushed by a worker into the one batch
  message::NetworkMessage second = transport_test::push(900, Reliability::Reliable, bf);
  EXPECT_EQ(t->schedule(second), true);  // its turn once the fill is in; its worker now waits for a batch
  // A best-effort message waits the drop wait for the turn, then is dropped.
  const auto start = std::chrono::steady_clock::now();
  message::NetworkMessage third = transport_test::push(900, Reliability::BestEffort, bf);
  EXPECT_EQ(t->schedule(third), false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
  // Another priority has a turn of its own.
  message::NetworkMessage other = transport_test::push(900, Reliability::BestEffort, QoSType(Priority::DataHigh, CongestionControl::BlockFirst, false));
  EXPECT_EQ(t->schedule(other), true);
  block_on_net(t->delete_transport());
}

// A reliable BlockFirst message is not droppable: when its turn does not come within the wait
// before close, it fails as a blocking push does, loudly, rather than vanishing.
TEST_P(UniversalTest, AReliableBlockFirstMessageWithoutATurnClosesTheTransport) {
  TransportManagerConfig config;
  config.wait_before_drop = {1ms, 1ms};
  config.wait_before_close = 50ms;
  auto t = make(true, false, config);
  auto handler = std::make_shared<transport_test::RecordingPeerHandler>();
  t->set_callback(handler);
  auto kept = add(t, link_config(std::nullopt, std::nullopt));
  ASSERT_TRUE(kept.has_value());
  kept->guard.reset();
  // Holds the turn as a push that never ends would.
  ASSERT_TRUE(t->links()->at(0).link->turn_waiter(Priority::Data).wait().has_value());
  log::CaptureSink sink;
  const QoSType bf(Priority::Data, CongestionControl::BlockFirst, false);
  message::NetworkMessage best_effort = transport_test::push(8, Reliability::BestEffort, bf);
  EXPECT_EQ(t->schedule(best_effort), false);
  EXPECT_FALSE(sink.contains("Unable to push"));
  EXPECT_EQ(handler->closed_count(), 0);

  const auto start = std::chrono::steady_clock::now();
  message::NetworkMessage reliable = transport_test::push(8, Reliability::Reliable, bf);
  EXPECT_EQ(t->schedule(reliable), false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_TRUE(sink.contains("Unable to push non droppable network message to a1. Closing transport!"));
  EXPECT_TRUE(handler->wait_closed());
}

TEST_P(UniversalTest, DelLinkRemovesAPairAndTheLastLinkDeletesTheTransport) {
  auto t = make();
  auto handler = std::make_shared<transport_test::RecordingPeerHandler>();
  t->set_callback(handler);
  ASSERT_TRUE(add(t, link_config(std::nullopt, std::nullopt), true).has_value());
  ASSERT_TRUE(add(t, link_config(std::nullopt, std::nullopt)).has_value());
  const auto links = t->get_links();
  ASSERT_EQ(links.size(), 3U);
  // The secondary names the pair: both go, the given one first.
  ASSERT_TRUE(block_on_net(t->del_link(links[1])).has_value());
  EXPECT_EQ(handler->del_links(), (std::vector<links::Link>{links[1], links[0]}));
  EXPECT_EQ(handler->closed_count(), 0);
  ASSERT_TRUE(block_on_net(t->del_link(links[2])).has_value());
  EXPECT_EQ(handler->closed_count(), 1);
  EXPECT_EQ(block_on_net(t->del_link(links[2])).error().message(),
            fmt::format("Can not delete Link {} with peer: a1", links[2]));
  block_on_net(t->delete_transport());
  EXPECT_EQ(handler->closed_count(), 1);
}

// Records link removals and the close in the order the handler hears of them; its first
// removal waits (at most a second) for the close, which must instead wait for it.
class HoldingFirstRemoval final : public TransportPeerEventHandler {
 public:
  QResult<void> handle_message(message::NetworkMessage) override { return {}; }
  void new_link(const links::Link&) override {}
  void del_link(const links::Link& link) override {
    std::unique_lock lock(mutex_);
    if (!entered_) {
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 1s, [&] { return closed_; });
    }
    events_.push_back(fmt::format("del {}", link));
    changed_.notify_all();
  }
  void closed() override {
    const std::scoped_lock lock(mutex_);
    closed_ = true;
    events_.push_back("closed");
    changed_.notify_all();
  }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, done);
  }
  bool entered() const { return entered_; }
  std::vector<std::string> events() const { return events_; }  // under wait()'s lock or after it

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool closed_ = false;
  std::vector<std::string> events_;
};

TEST_P(UniversalTest, LinksRemovedTogetherAreAllHeardOfBeforeTheTransportCloses) {
  auto t = make();
  auto handler = std::make_shared<HoldingFirstRemoval>();
  t->set_callback(handler);
  ASSERT_TRUE(add(t, link_config(std::nullopt, std::nullopt)).has_value());
  ASSERT_TRUE(add(t, link_config(std::nullopt, std::nullopt)).has_value());
  const auto links = t->get_links();
  ASSERT_EQ(links.size(), 2U);
  // As when the peer closes both links at once: two removals on their own tasks, the second
  // (which empties the table) made while the handler still hears of the first.
  t->schedule_link_removal(links[0], runtime::QRuntime::Net);
  ASSERT_TRUE(handler->wait([&] { return handler->entered(); }));
  t->schedule_link_removal(links[1], runtime::QRuntime::Net);
  ASSERT_TRUE(handler->wait([&] { return handler->events().size() == 3; }));
  EXPECT_EQ(handler->events(),
            (std::vector<std::string>{fmt::format("del {}", links[0]), fmt::format("del {}", links[1]), "closed"}));
}

// A transport link over one end of a streamed memory pair; the test keeps the other end.
struct MemoryEnds {
  std::shared_ptr<link_test::MemoryLink> ours;
  std::shared_ptr<link_test::MemoryLink> peer;
  TransportLinkUnicast link;
  TransportLinkUnicast peer_link;
};
MemoryEnds memory_ends(BatchConfig batch = {.mtu = 4096, .is_streamed = true, .is_compression = false},
                       std::optional<std::pair<int, int>> priorities = std::nullopt) {
  auto [ours, peer] = link_test::MemoryLink::pair({.streamed = true});
  TransportLinkUnicastConfig config = link_config(std::nullopt, priorities);
  config.batch = batch;
  return {ours, peer, TransportLinkUnicast::create(links::LinkUnicast::single(ours), config),
          TransportLinkUnicast::create(links::LinkUnicast::single(peer), config)};
}

TEST_P(UniversalTest, AnUndecodableBatchRemovesOnlyItsLink) {
  auto t = make();
  auto handler = std::make_shared<transport_test::RecordingPeerHandler>();
  t->set_callback(handler);
  auto bad = memory_ends();
  auto good = memory_ends();
  for (auto* ends : {&bad, &good}) {
    LinkUnicastWithOpenAck with_ack{ends->link, std::nullopt, std::nullopt};
    auto added = block_on_net(t->add_link(std::move(with_ack), 5, 10s));
    ASSERT_TRUE(added.has_value());
    added->start_tx();
    added->start_rx();
  }
  const auto links = t->get_links();
  ASSERT_EQ(links.size(), 2U);
  // A frame, then a batch that does not decode, on the first link.
  const BatchConfig cfg = bad.peer_link.config().batch;
  WBatch w = WBatch::create(cfg);
  auto m = transport_test::push(4, Reliability::Reliable);
  ASSERT_EQ(w.encode(message::NetworkMessageRef(m), message::FrameHeader{Reliability::Reliable, 5, Priority::Data}),
            BatchEncode::Ok);
  auto tx = bad.peer_link.tx();
  ASSERT_TRUE(block_on_net(tx.send_batch(w, kNoPriority)).has_value());
  const std::vector<std::uint8_t> garbage{0x03, 0x00, 0x04, 0xFF, 0xFF};
  ASSERT_TRUE(block_on_net(bad.peer->write_all(garbage, kNoPriority)).has_value());

  ASSERT_TRUE(handler->wait_messages(1));
  for (int i = 0; i < 500 && handler->del_links().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handler->del_links(), (std::vector<links::Link>{links[0]}));
  EXPECT_EQ(t->get_links(), (std::vector<links::Link>{links[1]}));
  EXPECT_EQ(handler->closed_count(), 0);
  EXPECT_EQ(handler->messages().size(), 1U);
  block_on_net(t->delete_transport());
}

TEST_P(UniversalTest, AFailedWriteLoopRemovesItsLinkAndDoesNotFlush) {
  TransportManagerConfig config;
  config.queue_size.fill(16);
  auto t = make(true, false, config);
  auto handler = std::make_shared<transport_test::RecordingPeerHandler>();
  t->set_callback(handler);
  auto ends = memory_ends({.mtu = 1024, .is_streamed = true, .is_compression = false});
  {
    LinkUnicastWithOpenAck with_ack{ends.link, std::nullopt, std::nullopt};
    auto added = block_on_net(t->add_link(std::move(with_ack), 5, 10s));  // holds the status until dropped
    ASSERT_TRUE(added.has_value());
    // More full batches than one gathered write takes, queued before the writer starts.
    for (int i = 0; i < 24; ++i) {
      auto m = transport_test::push(
          900, Reliability::Reliable,
          QoSType(i % 2 == 0 ? Priority::Data : Priority::DataLow, CongestionControl::Block, false));
      ASSERT_EQ(t->schedule(m), true);
    }
    ends.ours->fail_writes(true);
    added->start_tx();
  }
  ASSERT_TRUE(handler->wait_closed());
  // The failed write is the only one: the batches left were not flushed.
  EXPECT_EQ(ends.ours->writes(), 1U);
  EXPECT_EQ(handler->del_links().size(), 1U);
}

// schedule reads the link table without a lock: a link added or removed must still be seen
// by the very next message. A link that serves only Data is the better choice while it is there.
TEST_P(UniversalTest, ALinkAddedOrRemovedIsSeenByTheNextMessage) {
  TransportManagerConfig config;
  config.unicast.lease = std::chrono::hours(1);  // no keep-alive among the counted writes
  auto t = make(true, false, config);
  auto wide = memory_ends();
  auto narrow = memory_ends({.mtu = 4096, .is_streamed = true, .is_compression = false},
                            std::pair{static_cast<int>(Priority::Data), static_cast<int>(Priority::Data)});
  const auto start = [&t](MemoryEnds& ends) {
    auto added = block_on_net(t->add_link(LinkUnicastWithOpenAck{ends.link, std::nullopt, std::nullopt}, 5, 10s));
    ASSERT_TRUE(added.has_value());
    added->start_tx();
    added->start_rx();
  };
  const auto send = [&t] {
    auto m = transport_test::push(8, Reliability::Reliable, QoSType(Priority::Data, CongestionControl::Block, false));
    ASSERT_EQ(t->schedule(m), true);
  };
  const auto writes_reach = [](const MemoryEnds& ends, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ends.ours->writes() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return ends.ours->writes() == n;
  };

  start(wide);
  send();
  ASSERT_TRUE(writes_reach(wide, 1));
  start(narrow);
  send();
  ASSERT_TRUE(writes_reach(narrow, 1));
  EXPECT_EQ(wide.ours->writes(), 1U);
  ASSERT_TRUE(block_on_net(t->del_link(t->get_links()[1])).has_value());
  send();
  EXPECT_TRUE(writes_reach(wide, 2));
  EXPECT_EQ(narrow.ours->writes(), 1U);
  block_on_net(t->delete_transport());
}

INSTANTIATE_TEST_SUITE_P(CallerPath, UniversalTest, ::testing::Bool(), caller_path_name);

TEST(UniversalRemoveLink, ASecondaryAtTheHeadGoesAlone) {
  TransportLinks links = table_of({link_config(std::nullopt, std::nullopt), link_config(std::nullopt, std::nullopt)});
  links[0].mark = LinkMark::Secondary;
  auto removed = remove_link(links, links[0].link->descriptor());
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->first.size(), 1U);
  EXPECT_EQ(removed->second.partner, nullptr);
  EXPECT_FALSE(removed->second.now_empty);
}

TEST(UniversalRxBuffers, CountFollowsBufferSizeAndMtu) {
  log::set_filter("debug");
  log::CaptureSink sink;
  EXPECT_EQ(rx_buffer_count(65'535, 65'535, "l"), 1U);
  EXPECT_EQ(rx_buffer_count(100'000, 8'192, "l"), 12U);
  EXPECT_FALSE(sink.contains("too small"));
  EXPECT_EQ(rx_buffer_count(1'000, 1'500, "l"), 1U);
  EXPECT_TRUE(sink.contains("RX configured buffer of 1000 bytes is too small for l that has an MTU of 1500 bytes."));
  log::reload_filter_from_env();
}

// The receive path fed batch by batch.
class UniversalRxTest : public ::testing::Test {
 protected:
  void SetUp() override { make(true, 8); }
  void make(bool qos, std::size_t window, std::uint8_t patch = 1) {
    TransportManagerConfig config;
    config.best_effort_reorder_window = window;
    manager_ = make_manager(config);
    auto c = config_for(id("b2"), qos, 0);
    c.patch = patch;
    t_ = TransportUnicastUniversal::make(manager_, c, std::nullopt).value();
    handler_ = std::make_shared<transport_test::RecordingPeerHandler>();
    t_->set_callback(handler_);
  }
  ~UniversalRxTest() override {
    block_on_net(t_->delete_transport());
    (void)manager_.tasks->terminate_all(10'000ms);
  }
  QResult<void> frame(std::uint32_t sn, Reliability rel = Reliability::BestEffort, bool streamed = false,
                      Priority p = Priority::Data) {
    WBatch w = WBatch::create(cfg_);
    auto m = transport_test::push(4, rel);
    EXPECT_EQ(w.encode(message::NetworkMessageRef(m), message::FrameHeader{rel, sn, p}), BatchEncode::Ok);
    return feed(w, streamed);
  }
  QResult<void> feed(const WBatch& w, bool streamed = false) {
    RBatch r(cfg_, buffers::QSlice::copy_of(w.bytes()));
    EXPECT_TRUE(r.initialize([] { return RxBuffer::unpooled(4096); }).has_value());
    return t_->read_messages(r, links::Link::new_unicast(memory_link(streamed), std::nullopt, std::nullopt));
  }
  const BatchConfig cfg_{.mtu = 4096, .is_streamed = false, .is_compression = false};
  TransportManagerRef manager_;
  std::shared_ptr<TransportUnicastUniversal> t_;
  std::shared_ptr<transport_test::RecordingPeerHandler> handler_;
};

// A batch's delivery stops once the read loop's turn is used up and goes on from there later;
// meanwhile another link's Frame of the same channel waits, so no message comes between a
// Frame's; a loop that ends inside a Frame lets go of its channel.
TEST_F(UniversalRxTest, ADeliveryStoppedInsideAFrameGoesOnFromThereAndHoldsItsChannel) {
  const auto batch_of = [&](std::uint32_t sn, std::size_t count, std::uint8_t fill) {
    WBatch w = WBatch::create(cfg_);
    const QoSType qos(Priority::Data, protocol::CongestionControl::Block, false);
    for (std::size_t i = 0; i < count; ++i) {
      const auto m = transport_test::push(4, Reliability::Reliable, qos, fill);
      EXPECT_EQ(i == 0 ? w.encode(message::NetworkMessageRef(m), message::FrameHeader{Reliability::Reliable, sn, Priority::Data})
                       : w.encode(message::NetworkMessageRef(m)),
                BatchEncode::Ok);
    }
    RBatch r(cfg_, buffers::QSlice::copy_of(w.bytes()));
    EXPECT_TRUE(r.initialize([] { return RxBuffer::unpooled(4096); }).has_value());
    return r;
  };
  const auto fills = [&] {
    std::string out;
    for (const auto& m : handler_->messages()) out += static_cast<char>(transport_test::push_payload(m).at(0));
    return out;
  };
  // Whether the whole batch was delivered (an error fails the test).
  const auto all_of = [&](RBatch& r, const links::Link& link, RxTurn& turn) {
    const QResult<bool> done = t_->read_messages(r, link, turn);
    EXPECT_TRUE(done.has_value()) << done.error();
    return done.value_or(false);
  };
  // Goes on, each time after a new turn (as the read loop's yield gives it), until the batch is
  // delivered: false when it never was.
  const auto finish = [&](RBatch& r, const links::Link& link, RxTurn& turn, runtime::TurnBudget& budget) {
    for (int call = 0; call < 100; ++call) {
      budget = runtime::TurnBudget();
      if (all_of(r, link, turn)) return true;
    }
    return false;
  };
  const links::Link one = links::Link::new_unicast(memory_link(false), std::nullopt, std::nullopt);
  const links::Link two = links::Link::new_unicast(memory_link(false), std::nullopt, std::nullopt);
  runtime::TurnBudget spent;
  while (!spent.exhausted()) {
  }
  const runtime::TurnBudget used_up = spent;
  auto a = batch_of(1, 40, 'A');
  auto b = batch_of(2, 3, 'B');
  RxTurn first(spent);
  EXPECT_FALSE(all_of(a, one, first));
  EXPECT_EQ(fills(), std::string(16, 'A'));
  runtime::TurnBudget fresh;
  RxTurn second(fresh);
  EXPECT_FALSE(all_of(b, two, second));  // the channel is held
  EXPECT_EQ(fills(), std::string(16, 'A'));
  EXPECT_TRUE(finish(a, one, first, spent));
  EXPECT_TRUE(finish(b, two, second, fresh));
  EXPECT_EQ(fills(), std::string(40, 'A') + std::string(3, 'B'));

  auto c = batch_of(3, 40, 'C');
  {
    runtime::TurnBudget ending = used_up;
    RxTurn last(ending);
    EXPECT_FALSE(all_of(c, one, last));
  }
  auto d = batch_of(4, 2, 'D');
  EXPECT_TRUE(finish(d, two, second, fresh));
  EXPECT_EQ(fills(), std::string(40, 'A') + std::string(3, 'B') + std::string(16, 'C') + std::string(2, 'D'));
}

TEST_F(UniversalRxTest, ReorderWindowOnDatagramsStrictOtherwise) {
  struct Row {
    const char* name;
    std::size_t window;
    bool streamed;
    std::size_t delivered;
    const char* record;
  };
  const std::vector<Row> rows{
      {"window on datagrams", 8, false, 3, "[qurel-rx-drop] kind=invalid_sn reason=Duplicate qid=b2 message_type=Frame received_sn=11 expected_sn=13"},
      {"window on a stream", 8, true, 2, "reason=StrictMonotonic qid=b2 message_type=Frame received_sn=11 expected_sn=13"},
      {"no window", 0, false, 2, "reason=StrictMonotonic qid=b2 message_type=Frame received_sn=11 expected_sn=13"},
  };
  for (const auto& row : rows) {
    block_on_net(t_->delete_transport());
    make(true, row.window);
    log::set_filter("trace");
    log::CaptureSink sink;
    for (std::uint32_t sn : {10u, 12u, 11u, 11u}) ASSERT_TRUE(frame(sn, Reliability::BestEffort, row.streamed).has_value());
    EXPECT_EQ(handler_->messages().size(), row.delivered) << row.name;
    EXPECT_TRUE(sink.contains(row.record)) << row.name;
    if (row.delivered == 3) {
      EXPECT_TRUE(sink.contains("action=accept_late qid=b2 message_type=Frame received_sn=11 high_water_next_sn=13"));
    }
    log::reload_filter_from_env();
  }
}

TEST_F(UniversalRxTest, FramesKeepAlivesAndBadInput) {
  WBatch w = WBatch::create(cfg_);
  for (int i = 0; i < 3; ++i) {
    auto m = transport_test::push(4);
    if (i == 0) {
      ASSERT_EQ(w.encode(message::NetworkMessageRef(m), message::FrameHeader{Reliability::Reliable, 1, Priority::Data}), BatchEncode::Ok);
    } else {
      ASSERT_EQ(w.encode(message::NetworkMessageRef(m)), BatchEncode::Ok);
    }
  }
  ASSERT_TRUE(w.encode(message::TransportMessage{message::KeepAlive{}}).has_value());
  ASSERT_TRUE(feed(w).has_value());
  EXPECT_EQ(handler_->messages().size(), 3U);

  // Repeating the last reliable number, or jumping more than half the cycle: dropped.
  EXPECT_TRUE(frame(1, Reliability::Reliable).has_value());
  EXPECT_TRUE(frame(1 + 0x0FFFFFFF / 2 + 1, Reliability::Reliable).has_value());
  EXPECT_EQ(handler_->messages().size(), 3U);
  // Outside the resolution: an error ending the batch.
  EXPECT_FALSE(frame(0x10000000, Reliability::Reliable).has_value());

  WBatch init = WBatch::create(cfg_);
  ASSERT_TRUE(init.encode(message::TransportMessage{message::InitSyn{.qid = id("c3")}}).has_value());
  log::set_filter("debug");
  log::CaptureSink sink;
  EXPECT_TRUE(feed(init).has_value());
  EXPECT_TRUE(sink.contains("Transport: b2. Message handling not implemented: "));
  log::reload_filter_from_env();

  RBatch r(cfg_, buffers::QSlice::copy_of(std::vector<std::uint8_t>{0x04, 0xFF, 0xFF}));
  ASSERT_TRUE(r.initialize([] { return RxBuffer::unpooled(64); }).has_value());
  const auto link = links::Link::new_unicast(memory_link(), std::nullopt, std::nullopt);
  EXPECT_EQ(t_->read_messages(r, link).error().message(), fmt::format("{}: decoding error", link));
}

TEST_F(UniversalRxTest, UnknownPriorityWithoutQos) {
  block_on_net(t_->delete_transport());
  make(false, 0);
  EXPECT_EQ(frame(1, Reliability::Reliable, false, Priority::RealTime).error().message(),
            "Transport: b2. Unknown priority: RealTime.");
  EXPECT_TRUE(frame(1, Reliability::Reliable, false, Priority::Data).has_value());
  EXPECT_EQ(handler_->messages().size(), 1U);
}

// Marked bytes are references into a segment this transport never negotiated: only a peer that
// ignores the negotiation sends them, and they must not reach the handler as payload.
TEST_F(UniversalRxTest, AMessageMarkedForSharedMemoryIsDroppedWithoutIt) {
  WBatch w = WBatch::create(cfg_);
  auto marked = transport_test::push(4, Reliability::Reliable);
  std::get<message::Put>(std::get<message::Push>(marked.body).payload).ext_shm = true;
  auto plain = transport_test::push(5, Reliability::Reliable);
  ASSERT_EQ(w.encode(message::NetworkMessageRef(marked), message::FrameHeader{Reliability::Reliable, 1, Priority::Data}),
            BatchEncode::Ok);
  ASSERT_EQ(w.encode(message::NetworkMessageRef(plain)), BatchEncode::Ok);
  log::set_filter("debug");
  log::CaptureSink sink;
  ASSERT_TRUE(feed(w).has_value());
  log::reload_filter_from_env();
  ASSERT_EQ(handler_->messages().size(), 1U);
  EXPECT_EQ(transport_test::push_payload(handler_->messages()[0]).size(), 5U);
  EXPECT_TRUE(sink.contains("Error receiving SHM buffer: shared memory was not negotiated with this peer"));
}

TEST_F(UniversalRxTest, FragmentMarkers) {
  const auto fragment = [&](std::uint32_t sn, bool more, bool first, bool drop, std::vector<std::uint8_t> bytes) {
    message::Fragment f{Reliability::Reliable, more, sn, Priority::Data, first, drop, buffers::QSlice::copy_of(bytes)};
    WBatch w = WBatch::create(cfg_);
    EXPECT_TRUE(w.encode(message::TransportMessage{f}).has_value());
    return feed(w);
  };
  // A whole message cut in two, preceded by a stray middle fragment (discarded).
  buffers::QBuf qbuf;
  const message::NetworkMessage whole = transport_test::push(20);
  {
    buffers::QBufWriter writer(qbuf);
    ASSERT_TRUE(codec::write_network_message(writer, message::NetworkMessageRef(whole)).has_value());
  }
  const std::vector<std::uint8_t> encoded = qbuf.to_vec();
  const std::size_t half = encoded.size() / 2;
  const std::vector<std::uint8_t> head(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(half));
  const std::vector<std::uint8_t> tail(encoded.begin() + static_cast<std::ptrdiff_t>(half), encoded.end());
  ASSERT_TRUE(fragment(1, true, false, false, head).has_value());  // no start marker: discarded
  ASSERT_TRUE(fragment(2, true, true, false, head).has_value());
  ASSERT_TRUE(fragment(3, false, false, false, tail).has_value());
  EXPECT_EQ(handler_->messages().size(), 1U);
  // A drop marker empties the buffer.
  ASSERT_TRUE(fragment(4, true, true, false, head).has_value());
  ASSERT_TRUE(fragment(5, true, false, true, {}).has_value());
  ASSERT_TRUE(fragment(6, false, false, false, tail).has_value());
  EXPECT_EQ(handler_->messages().size(), 1U);
}

TEST_F(UniversalRxTest, TheRestOfARefusedMessageIsNeverDeliveredOnItsOwn) {
  // The last fragment of each broken message holds a whole encoded message, so reassembling
  // it alone would hand the handler a message nobody sent.
  buffers::QBuf qbuf;
  {
    buffers::QBufWriter writer(qbuf);
    ASSERT_TRUE(codec::write_network_message(writer, message::NetworkMessageRef(transport_test::push(20))).has_value());
  }
  const std::vector<std::uint8_t> whole = qbuf.to_vec();
  const std::vector<std::uint8_t> junk(16, 0xA5);
  for (const std::uint8_t patch : {0, 1}) {
    SCOPED_TRACE(patch);
    block_on_net(t_->delete_transport());
    make(true, 8, patch);
    const auto fragment = [&](std::uint32_t sn, bool more, bool first, const std::vector<std::uint8_t>& bytes) {
      message::Fragment f{Reliability::BestEffort, more, sn, Priority::Data, first, false, buffers::QSlice::copy_of(bytes)};
      WBatch w = WBatch::create(cfg_);
      EXPECT_TRUE(w.encode(message::TransportMessage{f}).has_value());
      return feed(w);
    };
    // A lost fragment (2) breaks the message: 3 is refused, and 4 ends that message.
    ASSERT_TRUE(fragment(1, true, true, junk).has_value());
    ASSERT_TRUE(fragment(3, true, false, junk).has_value());
    ASSERT_TRUE(fragment(4, false, false, whole).has_value());
    EXPECT_EQ(handler_->messages().size(), 0U);
    // The next message, in one fragment, arrives.
    ASSERT_TRUE(fragment(5, false, true, whole).has_value());
    EXPECT_EQ(handler_->messages().size(), 1U);
  }
}

// Two transports over a real TCP connection.
class UniversalTcpTest : public ::testing::TestWithParam<bool> {
 protected:
  UniversalTcpTest() {
    auto [sender, receiver] = links::make_new_link_channel();
    manager_ = std::make_shared<links::LinkManagerUnicastTcp>(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~UniversalTcpTest() override {
    for (const auto& endpoint : rt_.block_on(manager_->get_listeners())) {
      (void)rt_.block_on(manager_->del_listener(endpoint));
    }
  }
  std::pair<links::LinkUnicast, links::LinkUnicast> tcp_pair() {
    const auto listened =
        rt_.block_on(manager_->new_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value())).value();
    links::LinkUnicast dialed = rt_.block_on(manager_->new_link(listened.to_endpoint())).value();
    links::LinkUnicast accepted = rt_.block_on(receiver_->recv()).value();
    return {dialed, accepted};
  }
  std::unique_ptr<TransportPair> pair(TransportPairOptions options = {}) {
    auto [a, b] = tcp_pair();
    return over(a, b, std::move(options));
  }
  std::unique_ptr<TransportPair> over(links::LinkUnicast a, links::LinkUnicast b, TransportPairOptions options) {
    // Both ends use the smaller link MTU, as a handshake agrees it.
    options.a_link.batch = {.mtu = std::min({std::uint16_t{65535}, a->get_mtu(), b->get_mtu()}),
                            .is_streamed = true,
                            .is_compression = false};
    options.b_link.batch = options.a_link.batch;
    return make_pair(a, b, std::move(options));
  }
  std::unique_ptr<TransportPair> make_pair(links::LinkUnicast a, links::LinkUnicast b, TransportPairOptions options) {
    options.config.caller_writes = GetParam();
    return TransportPair::make(std::move(a), std::move(b), std::move(options));
  }
  // Pushes `count` messages like `m` over a link that records its writes, each once the last
  // one arrived, on the policy clock (below): each write takes 10 us on it, and `gap` passes
  // after each arrival. Checks that the pushing thread made every write and that every
  // message arrived intact.
  void expect_written_by_pusher(message::NetworkMessage m, std::size_t count, std::int64_t gap);

  link_test::TestRuntime rt_{2};
  std::shared_ptr<links::LinkManagerUnicastTcp> manager_;
  std::optional<links::NewLinkReceiver> receiver_;
};

TEST_P(UniversalTcpTest, EveryPriorityArrivesInOrder) {
  auto p = pair();
  constexpr int kPerPriority = 50;
  for (int i = 0; i < kPerPriority; ++i) {
    for (auto prio : protocol::kAllPriorities) {
      auto m = transport_test::push(16, Reliability::Reliable, QoSType(prio, CongestionControl::Block, false),
                                    static_cast<std::uint8_t>(i));
      ASSERT_EQ(p->a->schedule(m), true);
    }
  }
  ASSERT_TRUE(p->b_handler->wait_messages(kPerPriority * 8));
  std::array<int, 8> next{};
  for (const auto& m : p->b_handler->messages()) {
    const auto prio = static_cast<std::size_t>(m.qos().priority());
    EXPECT_EQ(transport_test::push_payload(m)[0], next[prio]) << prio;
    ++next[prio];
  }
}

// Each BlockFirst push runs on a worker, one per priority and link at a time: a reliable
// message right behind another (a response and its final) waits for its turn, however short
// the drop wait (none here: a droppable one would get no turn), and arrives after it.
TEST_P(UniversalTcpTest, ReliableBlockFirstMessagesBackToBackAllArriveInOrder) {
  TransportPairOptions options;
  options.config.wait_before_drop = {0ns, 0ns};
  auto p = pair(options);
  constexpr int kMessages = 200;
  const QoSType bf(Priority::Data, CongestionControl::BlockFirst, false);
  for (int i = 0; i < kMessages; ++i) {
    auto m = transport_test::push(16, Reliability::Reliable, bf, static_cast<std::uint8_t>(i));
    ASSERT_EQ(p->a->schedule(m), true) << i;
  }
  ASSERT_TRUE(p->b_handler->wait_messages(kMessages));
  const auto got = p->b_handler->messages();
  ASSERT_EQ(got.size(), std::size_t{kMessages});
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(transport_test::push_payload(got[i])[0], i) << i;
  EXPECT_EQ(p->a_handler->closed_count(), 0);
}

TEST_P(UniversalTcpTest, AControlMessageOvertakesADataBacklog) {
  TransportPairOptions options;
  options.start_b_rx = false;  // b reads nothing until the backlog has built up
  options.config.queue_size[static_cast<std::size_t>(Priority::Data)] = 16;
  auto p = pair(options);
  constexpr int kBacklog = 300;  // 18 MB: more than the sockets hold
  std::atomic<int> queued{0};
  std::thread producer([&] {
    for (int i = 0; i < kBacklog; ++i) {
      auto m = transport_test::push(60'000, Reliability::Reliable, QoSType(Priority::Data, CongestionControl::Block, false));
      EXPECT_EQ(p->a->schedule(m), true);
      ++queued;
    }
  });
  // The writer gets stuck on the full socket while the producer fills the Data queue: wait
  // until the producer stalls on the full queue (a loaded machine may take a while).
  int queued_before = -1;
  for (int i = 0; i < 200 && queued.load() != queued_before; ++i) {
    queued_before = queued.load();
    std::this_thread::sleep_for(300ms);
  }
  auto control = transport_test::push(8, Reliability::Reliable, QoSType(Priority::Control, CongestionControl::Block, false));
  ASSERT_EQ(p->a->schedule(control), true);
  p->b_start_rx();
  producer.join();
  ASSERT_TRUE(p->b_handler->wait_messages(kBacklog + 1, 60s));
  const auto messages = p->b_handler->messages();
  const auto at = std::find_if(messages.begin(), messages.end(),
                               [](const auto& m) { return m.qos().priority() == Priority::Control; });
  ASSERT_NE(at, messages.end());
  // Data messages queued before it, still waiting in their queue, arrive after it.
  EXPECT_LT(at - messages.begin(), queued_before);
}

TEST_P(UniversalTcpTest, WithoutQosEverythingArrivesAsData) {
  auto p = pair({.qos = false});
  auto m = transport_test::push(16, Reliability::Reliable, QoSType(Priority::RealTime, CongestionControl::Block, false));
  ASSERT_EQ(p->a->schedule(m), true);
  ASSERT_TRUE(p->b_handler->wait_messages(1));
}

TEST_P(UniversalTcpTest, LargeMessagesAreFragmentedAndTooLargeOnesDropped) {
  TransportPairOptions options;
  options.config.batch_size = 8192;
  options.config.max_message_size = 5 * 1024 * 1024;
  auto [a, b] = tcp_pair();
  options.a_link.batch = {.mtu = 8192, .is_streamed = true, .is_compression = false};
  options.b_link.batch = options.a_link.batch;
  auto p = make_pair(a, b, options);
  const QoSType block(Priority::Data, CongestionControl::Block, false);
  auto big = transport_test::push_with(transport_test::incompressible_bytes(4 * 1024 * 1024), Reliability::Reliable, block);
  ASSERT_EQ(p->a->schedule(big), true);
  ASSERT_TRUE(p->b_handler->wait_messages(1, 30s));
  EXPECT_EQ(transport_test::push_payload(p->b_handler->messages()[0]), transport_test::push_payload(big));

  log::CaptureSink sink;
  auto huge = transport_test::push(6 * 1024 * 1024, Reliability::Reliable, block);
  ASSERT_EQ(p->a->schedule(huge), true);
  auto after = transport_test::push(10, Reliability::Reliable, block);
  ASSERT_EQ(p->a->schedule(after), true);
  ASSERT_TRUE(p->b_handler->wait_messages(2, 30s));
  EXPECT_EQ(p->b_handler->messages().size(), 2U);
  EXPECT_TRUE(sink.contains("[qurel-rx-drop] kind=defrag_push"));
}

// Each message fills a batch of its own, so the writer often holds every batch of the queue
// while a producer waits for one, holding the queue's current batch: the writer must give back
// what it holds before it waits for more, or that producer waits until it is refused.
TEST_P(UniversalTcpTest, AWriterHoldingBatchesSendsThemBeforeWaitingAgain) {
  TransportPairOptions options;
  options.config.batch_size = 8192;
  options.config.wait_before_close = 2s;
  auto [a, b] = tcp_pair();
  options.a_link.batch = {.mtu = 8192, .is_streamed = true, .is_compression = false};
  options.b_link.batch = options.a_link.batch;
  auto p = make_pair(a, b, options);
  constexpr int kPerThread = 300;
  std::atomic<int> refused{0};
  const auto produce = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      auto m = transport_test::push(5000, Reliability::Reliable, QoSType(Priority::Data, CongestionControl::Block, false));
      if (p->a->schedule(m) != true) ++refused;
    }
  };
  std::thread first(produce);
  std::thread second(produce);
  first.join();
  second.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(p->b_handler->wait_messages(2 * kPerThread, 30s));
  EXPECT_EQ(p->a_handler->closed_count(), 0);
}

TEST_P(UniversalTcpTest, KeepAlivesHoldTheLeaseAndSilenceExpiresIt) {
  // A keep-alive every 100 ms holds a lease of 3 s through any pause of the writer's or the
  // reader's threads shorter than 2.9 s. A loaded machine pauses a process's pool threads for
  // half a second at times (a second or two, rarely), which a lease of 500 ms kept every
  // 125 ms did not survive. Without keep-alives the lease would end after one lease.
  TransportPairOptions options;
  options.config.unicast.lease = 3s;
  options.config.unicast.keep_alive = 30;
  auto p = pair(options);
  std::this_thread::sleep_for(4500ms);  // a lease and a half with keep-alives only
  ASSERT_EQ(p->a_handler->closed_count(), 0);
  ASSERT_EQ(p->b_handler->closed_count(), 0);
  const auto b_links = p->b->links();
  ASSERT_EQ(b_links->size(), 1U);

  // b stops writing: a hears nothing for a lease and removes its only link.
  log::CaptureSink sink;
  block_on_net(b_links->at(0).link->close());
  ASSERT_TRUE(p->a_handler->wait_closed());
  EXPECT_EQ(p->a_handler->closed_count(), 1);
  EXPECT_EQ(p->a_handler->del_links().size(), 1U);
}

TEST_P(UniversalTcpTest, CloseQueuesACloseAndThePeerDeletesItsTransport) {
  auto p = pair();
  ASSERT_TRUE(block_on_net(p->a->close(message::close_reason::kGeneric)).has_value());
  EXPECT_EQ(p->a_handler->closed_count(), 1);
  // The Close (link only) removes b's only link, which deletes b.
  ASSERT_TRUE(p->b_handler->wait_closed());
  auto m = transport_test::push(4);
  EXPECT_EQ(p->a->schedule(m), false);
}

TEST_P(UniversalTcpTest, CloseReturnsWhenThePeerReadsNothing) {
  TransportPairOptions options;
  options.start_b_rx = false;  // b's socket is never read
  options.config.wait_before_close = 200ms;
  options.config.unicast.lease = 2s;
  auto p = pair(options);
  // Fill the socket and the pipeline until a reliable push is refused.
  for (int i = 0; i < 2000; ++i) {
    auto m = transport_test::push(60'000, Reliability::BestEffort);
    (void)p->a->schedule(m);
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(block_on_net(p->a->close(message::close_reason::kGeneric)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(p->a_handler->closed_count(), 1);
}

// The link is idle once its transmission has started: a push right after it must not find the
// write loop busy looking for what was pushed before the start. A keep-alive is the loop's
// write too: the lease keeps the first one far beyond any pause of a loaded machine.
TEST_P(UniversalTcpTest, ASmallMessageOnAnIdleLinkIsWrittenByThePushingThreadOnlyOnTheCallerPath) {
  TransportPairOptions options;
  options.config.unicast.lease = 600s;
  auto [a, b] = tcp_pair();
  auto probe = std::make_shared<WriterProbeLink>(a);
  auto p = over(links::LinkUnicast::single(probe), b, options);
  probe->clear();
  auto m = transport_test::push(8);
  ASSERT_EQ(p->a->schedule(m), true);
  ASSERT_TRUE(p->b_handler->wait_messages(1));
  const auto writers = probe->writers();
  ASSERT_FALSE(writers.empty());
  if (GetParam()) {
    EXPECT_EQ(writers.front().id, std::this_thread::get_id()) << writers.front().name;
  } else {
    EXPECT_NE(writers.front().id, std::this_thread::get_id());
    EXPECT_TRUE(writers.front().name.starts_with("tx-")) << writers.front().name;
  }
}

// The socket fills while several threads push large messages (most fill one batch, every
// eighth is cut into fragments): pushing threads write what the socket takes and hand partly
// written batches to the write loop. The peer must still read whole batches: every message
// arrives intact, in order per thread.
TEST_P(UniversalTcpTest, ConcurrentPushersOfLargeMessagesNeverInterleaveBytes) {
  TransportPairOptions options;
  options.start_b_rx = false;  // b reads only once the sockets are full
  options.config.wait_before_close = 30s;
  auto p = pair(options);
  constexpr std::uint32_t kThreads = 4;
  constexpr std::uint32_t kPerThread = 40;
  const auto payload_of = [](std::uint32_t thread, std::uint32_t i) {
    const std::size_t size = 1000 + (thread * 7919 + i * 104'729) % (i % 8 == 7 ? 150'000 : 60'000);
    auto bytes = transport_test::incompressible_bytes(size, thread * 1000 + i + 1);
    bytes[0] = static_cast<std::uint8_t>(thread);
    bytes[1] = static_cast<std::uint8_t>(i);
    return bytes;
  };
  std::atomic<int> refused{0};
  std::vector<std::thread> pushers;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      const Priority prio = t % 2 == 0 ? Priority::Data : Priority::DataHigh;
      for (std::uint32_t i = 0; i < kPerThread; ++i) {
        auto m = transport_test::push_with(payload_of(t, i), Reliability::Reliable,
                                           QoSType(prio, CongestionControl::Block, false));
        if (p->a->schedule(m) != true) ++refused;
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  p->b_start_rx();
  for (auto& t : pushers) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(p->b_handler->wait_messages(kThreads * kPerThread, 60s));
  std::array<std::uint32_t, kThreads> next{};
  for (const auto& m : p->b_handler->messages()) {
    const auto payload = transport_test::push_payload(m);
    ASSERT_GE(payload.size(), 2U);
    const std::uint32_t t = payload[0];
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(payload[1], next[t]) << "thread " << t;
    EXPECT_EQ(payload, payload_of(t, payload[1])) << "thread " << t << " message " << int{payload[1]};
    next[t] = payload[1] + 1U;
  }
  EXPECT_EQ(p->a_handler->closed_count(), 0);
  EXPECT_EQ(p->b_handler->closed_count(), 0);
}

// Many threads pushing small messages at once: the writer's token passes between them and
// the write loop all the time, and a push whose thread finds the token taken must still be
// written by its holder. Nothing is lost or reordered per thread.
TEST_P(UniversalTcpTest, ManyThreadsPushingSmallMessagesLoseNothing) {
  auto p = pair();
  constexpr std::uint32_t kThreads = 8;
  constexpr std::uint32_t kPerThread = 2000;
  std::atomic<int> refused{0};
  std::vector<std::thread> pushers;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kPerThread; ++i) {
        std::vector<std::uint8_t> payload(8 + (i % 57), 0);
        payload[0] = static_cast<std::uint8_t>(t);
        payload[1] = static_cast<std::uint8_t>(i);
        payload[2] = static_cast<std::uint8_t>(i >> 8);
        auto m = transport_test::push_with(std::move(payload), Reliability::Reliable,
                                           QoSType(t % 2 == 0 ? Priority::Data : Priority::InteractiveHigh,
                                                   CongestionControl::Block, false));
        if (p->a->schedule(m) != true) ++refused;
      }
    });
  }
  for (auto& t : pushers) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(p->b_handler->wait_messages(kThreads * kPerThread, 60s));
  std::array<std::uint32_t, kThreads> next{};
  for (const auto& m : p->b_handler->messages()) {
    const auto payload = transport_test::push_payload(m);
    ASSERT_GE(payload.size(), 8U);
    const std::uint32_t t = payload[0];
    ASSERT_LT(t, kThreads);
    const std::uint32_t i = payload[1] | (std::uint32_t{payload[2]} << 8);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    EXPECT_EQ(payload.size(), 8 + (i % 57));
    next[t] = i + 1;
  }
}

// A burst from one thread: each push finds the writer idle or just done, and writing each
// message on its own would be one write per message. They must leave batched.
// The policy compares the pace of the pushes with the cost of a write, which the build decides
// (under the sanitizers a push costs more than a write, and a pusher that slow rightly writes
// alone). So the policy is given a clock on which only writes take time, as in a build where a
// push is far cheaper than a write, and every write the pushing thread does not make waits for
// a hundred more pushes (or the end of the burst), as a write of a slow link would: a burst
// that goes to the write loop then leaves in about a hundredth of its messages' writes.
// A write that waits for pushes is the test's own coupling, which no real write has: the loop
// may hold every batch of its queue in that write (it takes all that are ready, the one being
// filled too), and a pusher with no batch left then waits for the write that waits for it. So
// the queue has room for far more batches than one gather can take while a push goes on, and
// a push that still finds none waits longer than the write does.
std::atomic<std::int64_t> g_policy_time{1'000'000'000};
struct PolicyClock {
  PolicyClock() {
    set_writer_clock([] { return g_policy_time.load(); });
  }
  ~PolicyClock() { set_writer_clock(nullptr); }
};

TEST_P(UniversalTcpTest, ABurstOfSmallMessagesLeavesInFarFewerWritesThanMessages) {
  constexpr std::size_t kBurst = 10'000;
  constexpr std::size_t kPerWrite = 100;
  const PolicyClock clock;
  std::mutex mutex;
  std::condition_variable pushed_more;
  std::size_t pushed = 0;
  const std::thread::id pusher = std::this_thread::get_id();
  auto [a, b] = tcp_pair();
  auto probe = std::make_shared<WriterProbeLink>(a);
  TransportPairOptions options;
  options.config.queue_size.fill(RBLEN);
  options.config.wait_before_close = 60s;
  auto p = over(links::LinkUnicast::single(probe), b, std::move(options));
  auto m = transport_test::push(8, Reliability::Reliable, QoSType(Priority::Data, CongestionControl::Block, false));
  // Before the transport goes, however the test ends: its close writes too.
  const std::unique_ptr<WriterProbeLink, void (*)(WriterProbeLink*)> unhook(probe.get(),
                                                                            [](WriterProbeLink* w) { w->on_write({}); });
  probe->clear();
  probe->on_write([&] {
    g_policy_time += 10'000;
    if (std::this_thread::get_id() == pusher) return;
    std::unique_lock lock(mutex);
    const std::size_t until = std::min(pushed + kPerWrite, kBurst);
    pushed_more.wait_for(lock, 10s, [&] { return pushed >= until; });
  });
  for (std::size_t i = 0; i < kBurst; ++i) {
    ASSERT_EQ(p->a->schedule(m), true);
    {
      std::lock_guard lock(mutex);
      ++pushed;
    }
    pushed_more.notify_all();
  }
  ASSERT_TRUE(p->b_handler->wait_messages(kBurst, 60s));
  EXPECT_LT(probe->writers().size(), kBurst / 10);
}

void UniversalTcpTest::expect_written_by_pusher(message::NetworkMessage m, std::size_t count, std::int64_t gap) {
  const PolicyClock clock;
  TransportPairOptions options;
  // No keep-alive from the loop during the test.
  options.config.unicast.lease = 600s;
  auto [a, b] = tcp_pair();
  auto probe = std::make_shared<WriterProbeLink>(a);
  auto p = over(links::LinkUnicast::single(probe), b, options);
  const std::unique_ptr<WriterProbeLink, void (*)(WriterProbeLink*)> unhook(probe.get(),
                                                                            [](WriterProbeLink* w) { w->on_write({}); });
  probe->clear();
  probe->on_write([] { g_policy_time += 10'000; });
  for (std::size_t i = 1; i <= count; ++i) {
    ASSERT_EQ(p->a->schedule(m), true);
    ASSERT_TRUE(p->b_handler->wait_messages(i, 30s)) << "message " << i;
    g_policy_time += gap;
  }
  const auto writers = probe->writers();
  ASSERT_GE(writers.size(), count);
  const std::thread::id pusher = std::this_thread::get_id();
  for (std::size_t i = 0; i < writers.size(); ++i) {
    EXPECT_EQ(writers[i].id, pusher) << "write " << i << " by " << writers[i].name;
  }
  for (const auto& got : p->b_handler->messages()) EXPECT_EQ(got, m);
}

// Messages that fill batches by themselves, pushed as a burst: batching them with what follows
// gains nothing, so the pushing thread writes each one itself instead of waking the write loop
// for it. The policy clock makes every push after the second one part of a burst; each message
// arrives before the next is pushed, so the socket is never full and no write is left over for
// the loop.
TEST_P(UniversalTcpTest, ABurstOfLargeMessagesIsWrittenByThePushingThread) {
  if (!GetParam()) GTEST_SKIP() << "without the caller path only the write loop writes";
  expect_written_by_pusher(
      transport_test::push_with(transport_test::incompressible_bytes(100 * 1024, 5), Reliability::Reliable,
                                QoSType(Priority::Data, CongestionControl::Block, false)),
      16, 0);
}

// Messages one round trip apart: the next one comes after the peer's reply, so later after
// this side's write ended than a write takes (here one and a half writes, on the policy
// clock). However steady that pace, it is no burst: the pushing thread writes every message,
// and none waits for the write loop's wake-up.
TEST_P(UniversalTcpTest, MessagesOneRoundTripApartAreWrittenByThePushingThread) {
  if (!GetParam()) GTEST_SKIP() << "without the caller path only the write loop writes";
  expect_written_by_pusher(
      transport_test::push(8, Reliability::Reliable, QoSType(Priority::Data, CongestionControl::Block, false)), 40,
      15'000);
}

// Having caught up with a burst, the write loop keeps the writer for a moment before it gives
// it back: the messages pushed meanwhile are left to it and must leave when that moment ends,
// with no push after them, and long before a keep-alive would make the loop write anyway.
TEST_P(UniversalTcpTest, TheTailOfEveryBurstArrivesWithoutAnotherPush) {
  TransportPairOptions options;
  options.config.unicast.lease = 600s;
  auto p = pair(options);
  constexpr std::size_t kBurst = 2'000;
  auto m = transport_test::push(8, Reliability::Reliable, QoSType(Priority::Data, CongestionControl::Block, false));
  for (std::size_t round = 1; round <= 5; ++round) {
    for (std::size_t i = 0; i < kBurst; ++i) ASSERT_EQ(p->a->schedule(m), true);
    ASSERT_TRUE(p->b_handler->wait_messages(round * kBurst, 30s)) << "burst " << round;
  }
}

// A message pushed while the writer is stuck in a write (the peer reads nothing yet) is left
// to the write's holder, and reaches the peer with no push after it.
TEST_P(UniversalTcpTest, AMessagePushedWhileAWriteIsInFlightArrivesWithoutAnotherPush) {
  TransportPairOptions options;
  options.start_b_rx = false;
  options.config.wait_before_close = 60s;
  auto [a, b] = tcp_pair();
  auto probe = std::make_shared<WriterProbeLink>(a);
  auto p = over(links::LinkUnicast::single(probe), b, options);
  probe->clear();
  // Far more than the sockets hold: its push returns only once b reads.
  auto big = transport_test::push_with(transport_test::incompressible_bytes(16 * 1024 * 1024, 3),
                                       Reliability::Reliable, QoSType(Priority::Data, CongestionControl::Block, false));
  std::thread filler([&] { EXPECT_EQ(p->a->schedule(big), true); });
  // A write that waits for the socket: the write loop holds the writer now.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (probe->awaited_writes() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GT(probe->awaited_writes(), 0);
  // Its own queue, so that it does not wait for the big message's batches.
  auto small = transport_test::push_with({1, 2, 3}, Reliability::Reliable,
                                               QoSType(Priority::InteractiveHigh, CongestionControl::Block, false));
  ASSERT_EQ(p->a->schedule(small), true);
  p->b_start_rx();
  filler.join();
  ASSERT_TRUE(p->b_handler->wait_messages(2, 60s));
  const auto got = p->b_handler->messages();
  EXPECT_EQ(std::count(got.begin(), got.end(), small), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), big), 1);
}

INSTANTIATE_TEST_SUITE_P(CallerPath, UniversalTcpTest, ::testing::Bool(), caller_path_name);

}  // namespace
