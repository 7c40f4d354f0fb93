// The multicast transport without a network: its builder, its structure over a fake group
// link (making it, starting and stopping its tasks, its peers, its debug form and handle),
// the Join it announces and the batches it sends, and how a failing or blocked link ends it.
// Real group traffic is tested inside a network namespace (tests-multicast/).
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/config/config.hpp>
#include <qurel/crypto/chacha20_generator.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>
#include <qurel/transport_test/fake_group_link.hpp>
#include <qurel/transport_test/group_transports.hpp>
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

#include "manager.hpp"
#include "multicast/transport.hpp"
#include "multicast/tx.hpp"

namespace qurel::transport::multicast_tests {

using namespace std::chrono_literals;
using message::PrioritySn;
using transport_test::block_on_net;
using transport_test::FakeGroupLink;
using transport_test::RecordingGroupHandler;
using transport_test::RecordingPeerHandler;

constexpr std::string_view kGroup = transport_test::GroupTransports::kGroup;
constexpr std::string_view kSrc = transport_test::GroupTransports::kSrc;

protocol::Locator loc(std::string_view text) { return protocol::Locator::from_str(text).value(); }

// Transports over fake group links, each with its own manager settings; every transport made
// is deleted at the end.
class MulticastTransport : public ::testing::Test {
 protected:
  TransportManagerMulticastRef manager_ref() { return groups_.manager_ref(); }

  QResult<std::shared_ptr<TransportMulticastInner>> make(std::vector<PrioritySn> sns,
                                                         std::shared_ptr<FakeGroupLink> link = nullptr) {
    return groups_.make(std::move(sns), std::move(link));
  }

  // A started transport (transmit side) in the manager's table, with a group handler.
  std::shared_ptr<TransportMulticastInner> running(std::shared_ptr<FakeGroupLink> link, std::vector<PrioritySn> sns) {
    return groups_.running(std::move(link), std::move(sns), group_handler_).value();
  }

  TransportMulticastPeer peer(const TransportMulticastInner& transport, std::string_view locator, std::string_view qid,
                              std::shared_ptr<RecordingPeerHandler> handler, bool qos = false) {
    std::vector<TransportPriorityRx> rx;
    for (std::size_t i = 0; i < (qos ? protocol::kPriorityCount : 1); ++i) {
      rx.push_back(TransportPriorityRx::create(protocol::Bits::U32, 1 << 20, 0).value());
    }
    return TransportMulticastPeer{.qid = transport_test::id(qid),
                                  .whatami = protocol::WhatAmI::Router,
                                  .locator = loc(locator),
                                  .token = transport.task_controller()->get_cancellation_token(),
                                  .priority_rx = std::move(rx),
                                  .handler = std::move(handler)};
  }

  // Until the group handler heard `closed` (at most 5 s).
  void wait_group_closed() {
    for (int i = 0; i < 500 && group_handler_->closed_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  }

  bool in_table(const protocol::Locator& group) {
    return block_on_net([](TransportManagerStateMulticast state, protocol::Locator key) -> asio::awaitable<bool> {
      auto table = co_await state.transports->lock();
      co_return table->transports.contains(key);
    }(state_, group));
  }

  transport_test::GroupTransports groups_;
  TransportManagerConfig& config_ = groups_.config();
  TransportManagerStateMulticast& state_ = groups_.state();
  std::shared_ptr<RecordingGroupHandler> group_handler_ = std::make_shared<RecordingGroupHandler>();
};

// "true", "false" or the error's text.
std::string outcome(const QResult<bool>& scheduled) {
  if (!scheduled) return scheduled.error().message();
  return *scheduled ? "true" : "false";
}

std::vector<PrioritySn> sns(std::size_t n, PrioritySn each = {7, 9}) { return std::vector<PrioritySn>(n, each); }

// Holds the link's writes and schedules a message (payload bytes `fill`) that the transmit
// task is then stuck writing.
void hold_a_write(const TransportMulticastInner& transport, FakeGroupLink& link, std::uint8_t fill = 0x5A) {
  link.hold_writes(true);
  message::NetworkMessage msg =
      transport_test::push(64, protocol::Reliability::Reliable, message::QoSType::default_qos(), fill);
  ASSERT_EQ(outcome(transport.schedule_on_link(msg)), "true");
  for (int i = 0; i < 500 && link.held_write_count() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(link.held_write_count(), 1u);
}

// ---- builder ----

TEST(MulticastBuilder, DefaultsConfigurationAndNulls) {
  const TransportManagerBuilderMulticast defaults;
  EXPECT_EQ(defaults.lease, 10'000ms);
  EXPECT_EQ(defaults.join_interval, 2'500ms);
  EXPECT_EQ(defaults.keep_alive, 4u);
  EXPECT_EQ(defaults.max_sessions, 1'000u);
  EXPECT_FALSE(defaults.is_qos);
  EXPECT_FALSE(defaults.is_compression);

  // The default tree gives the same values.
  const auto from_default = TransportManagerBuilderMulticast::from_config({}, config::Config{});
  EXPECT_EQ(from_default.lease, defaults.lease);
  EXPECT_EQ(from_default.join_interval, defaults.join_interval);
  EXPECT_EQ(from_default.keep_alive, defaults.keep_alive);
  EXPECT_EQ(from_default.max_sessions, defaults.max_sessions);

  config::Config c;
  c.transport.link.tx.lease = 3'000;
  c.transport.link.tx.keep_alive = 2;
  c.transport.multicast.join_interval = 100;
  c.transport.multicast.max_sessions = 7;
  c.transport.multicast.qos.enabled = true;
  c.transport.multicast.compression.enabled = true;
  auto [read, state] = TransportManagerBuilderMulticast::from_config({}, c).build();
  EXPECT_EQ(read.lease, 3'000ms);
  EXPECT_EQ(read.keep_alive, 2u);
  EXPECT_EQ(read.join_interval, 100ms);
  EXPECT_EQ(read.max_sessions, 7u);
  EXPECT_TRUE(read.is_qos);
  // The compression key has no effect on group links.
  EXPECT_FALSE(read.is_compression);
  EXPECT_NE(state.transports, nullptr);
  EXPECT_NE(state.protocols, nullptr);

  c.transport.multicast.join_interval = std::nullopt;
  c.transport.multicast.max_sessions = std::nullopt;
  auto [fallback, fresh] = TransportManagerBuilderMulticast::from_config({}, c).build();
  EXPECT_EQ(fallback.join_interval, 2'500ms);
  EXPECT_EQ(fallback.max_sessions, 1'000u);
  (void)fresh;
}

TEST(MulticastBuilder, TheManagerKeepsTheMulticastSettings) {
  config::Config c;
  c.transport.shared_memory.enabled = false;
  c.transport.multicast.join_interval = 321;
  c.transport.multicast.qos.enabled = true;
  c.transport.multicast.compression.enabled = true;
  const config::ExpandedConfig expanded = std::move(c).expanded();
  auto builder = block_on_net(TransportManagerBuilder::from_config(expanded)).value();
  builder.values().accept_links = false;
  const TransportManager manager =
      std::move(builder).build(std::make_shared<transport_test::RecordingEventHandler>()).value();
  EXPECT_EQ(TransportManagerAccess::config(manager).multicast.join_interval, 321ms);
  EXPECT_TRUE(TransportManagerAccess::config(manager).multicast.is_qos);
  EXPECT_FALSE(TransportManagerAccess::config(manager).multicast.is_compression);
  // No transport yet: empty lists, by both ways.
  EXPECT_TRUE(block_on_net(manager.get_transports_multicast()).empty());
  EXPECT_TRUE(manager.get_transports_multicast_blocking().empty());
  EXPECT_TRUE(block_on_net(manager.get_locators_multicast()).empty());
  const QResult<void> removed = block_on_net(manager.del_transport_multicast(loc(kGroup)));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "Can not delete the transport for locator: udp/224.0.0.224:7447");
  block_on_net(manager.close());
}

TEST(MulticastBuilder, InitialNumbersAreDrawnFromTheGeneratorWithinTheMask) {
  std::array<std::uint8_t, crypto::ChaCha20Generator::seed_size> seed{};
  seed[0] = 42;
  for (const protocol::Bits bits : {protocol::Bits::U8, protocol::Bits::U16, protocol::Bits::U32, protocol::Bits::U64}) {
    for (const bool qos : {false, true}) {
      auto prng = crypto::ChaCha20Generator::from_seed(seed);
      const std::vector<PrioritySn> drawn = draw_initial_sns(prng, bits, qos);
      ASSERT_EQ(drawn.size(), qos ? 8u : 1u);
      const std::uint32_t mask = protocol::bits_mask(bits);
      std::vector<std::uint32_t> all;
      for (const PrioritySn& sn : drawn) {
        EXPECT_LE(sn.reliable, mask) << protocol::bits_debug_name(bits);
        EXPECT_LE(sn.best_effort, mask) << protocol::bits_debug_name(bits);
        all.push_back(sn.reliable);
        all.push_back(sn.best_effort);
      }
      // Independent draws: not one value repeated (certain for this seed).
      EXPECT_GT(std::count_if(all.begin(), all.end(), [&](std::uint32_t v) { return v != all.front(); }), 0);
      // The same generator state draws the same numbers: they come from the generator alone.
      auto again = crypto::ChaCha20Generator::from_seed(seed);
      EXPECT_EQ(draw_initial_sns(again, bits, qos), drawn);
    }
  }
}

// ---- structure ----

TEST_F(MulticastTransport, MakeAcceptsOneOrEightEntries) {
  for (const std::size_t n : {0u, 2u, 7u, 9u}) {
    const auto made = make(sns(n));
    ASSERT_FALSE(made.has_value()) << n;
    EXPECT_EQ(made.error().message(), "Invalid QoS configuration") << n;
  }
  const auto one = make(sns(1)).value();
  EXPECT_FALSE(one->is_qos());
  EXPECT_THAT(TransportMulticast(one).to_string(), ::testing::HasSubstr("is_qos: false"));
  const auto eight = make(sns(8)).value();
  EXPECT_TRUE(eight->is_qos());
  EXPECT_EQ(TransportMulticast(eight).to_string(),
            "Transport Multicast { sn_resolution: U32, is_qos: true, is_shm: false, peers: \"\" }");
  EXPECT_EQ(eight->locator(), loc(kGroup));
  // A number outside the 32-bit generators' mask.
  const auto outside = make(sns(1, PrioritySn{0x10000000, 0}));
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "The sequence number value must be smaller than the resolution");
}

TEST_F(MulticastTransport, TasksStartOnceAndStopWithoutWaiting) {
  config_.multicast.join_interval = 10s;
  auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
  auto transport = make(sns(1), link).value();
  ASSERT_TRUE(transport->start_tx().has_value());
  ASSERT_TRUE(transport->start_tx().has_value());
  ASSERT_TRUE(link->wait_written(1));
  std::this_thread::sleep_for(100ms);
  // One transmit task: one first Join.
  EXPECT_EQ(transport_test::joins_in(link->written()).size(), 1u);

  // Stopped before it started, the receive task ends at its first wait without reading.
  ASSERT_TRUE(transport->stop_rx().has_value());
  ASSERT_TRUE(transport->start_rx().has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(link->read_calls(), 0u);

  block_on_net(transport->delete_transport());
  EXPECT_EQ(link->close_count(), 1);
  const std::string qid = fmt::format("{}", config_.qid);
  const std::vector<std::pair<QResult<void>, std::string>> after_close = {
      {transport->start_tx(), "Can not start multicast Link TX of peer {}: {}"},
      {transport->start_rx(), "Can not start multicast Link RX of peer {}: {}"},
      {transport->stop_tx(), "Can not stop multicast Link TX of peer {}: {}"},
      {transport->stop_rx(), "Can not stop multicast Link RX of peer {}: {}"},
  };
  for (const auto& [result, text] : after_close) {
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message(), fmt::format(fmt::runtime(text), qid, kGroup));
  }
  const auto link_gone = transport->get_link();
  ASSERT_FALSE(link_gone.has_value());
  EXPECT_EQ(link_gone.error().message(), "Multicast transport on udp/224.0.0.224:7447 has no link");
  EXPECT_FALSE(transport->get_peers().has_value());
  // A second delete finds nothing more to do.
  block_on_net(transport->delete_transport());
  EXPECT_EQ(link->close_count(), 1);
}

TEST_F(MulticastTransport, DelPeerRemovesOnlyAKnownPeerAndTellsItOnce) {
  auto transport = make(sns(1)).value();
  auto a = std::make_shared<RecordingPeerHandler>();
  auto b = std::make_shared<RecordingPeerHandler>();
  TransportMulticastPeer peer_a = peer(*transport, "udp/10.0.0.2:5000", "a1", a);
  const task::CancellationToken a_token = peer_a.token;
  transport->insert_peer(std::move(peer_a));
  transport->insert_peer(peer(*transport, "udp/10.0.0.3:5000", "b2", b, true));

  transport->del_peer(loc("udp/10.0.0.9:5000"), message::close_reason::kExpired);
  EXPECT_EQ(transport->peers()->size(), 2u);
  EXPECT_EQ(a->closed_count() + b->closed_count(), 0);

  log::set_filter("debug");
  log::CaptureSink sink;
  transport->del_peer(loc("udp/10.0.0.2:5000"), message::close_reason::kExpired);
  transport->del_peer(loc("udp/10.0.0.2:5000"), message::close_reason::kExpired);
  log::reload_filter_from_env();
  EXPECT_TRUE(sink.contains("Peer a1/router/udp/10.0.0.2:5000 has left multicast udp/224.0.0.224:7447 with reason: 5"));
  EXPECT_TRUE(a_token.is_cancelled());
  EXPECT_EQ(a->closed_count(), 1);
  EXPECT_EQ(b->closed_count(), 0);
  EXPECT_EQ(transport->peers()->size(), 1u);
}

TEST_F(MulticastTransport, PeersAreReportedWithTheirOwnAddressAndTheGroup) {
  auto transport = make(sns(8)).value();
  transport->insert_peer(peer(*transport, "udp/10.0.0.2:5000", "a1", nullptr));
  transport->insert_peer(peer(*transport, "udp/10.0.0.3:5000", "b2", nullptr, true));
  std::vector<TransportPeer> peers = transport->get_peers().value();
  ASSERT_EQ(peers.size(), 2u);
  std::sort(peers.begin(), peers.end(), [](const auto& x, const auto& y) { return x.links[0].dst.as_str() < y.links[0].dst.as_str(); });
  const std::array<std::pair<std::string_view, bool>, 2> expected{{{"udp/10.0.0.2:5000", false}, {"udp/10.0.0.3:5000", true}}};
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(peers[i].links.size(), 1u);
    EXPECT_EQ(peers[i].links[0].dst, loc(expected[i].first));
    EXPECT_EQ(peers[i].links[0].group, loc(kGroup));
    EXPECT_EQ(peers[i].links[0].src, loc(kSrc));
    EXPECT_EQ(peers[i].is_qos, expected[i].second);
    EXPECT_EQ(peers[i].whatami, protocol::WhatAmI::Router);
    EXPECT_FALSE(peers[i].is_shm);
    EXPECT_EQ(peers[i].region_name, std::nullopt);
  }
  // The handle's debug form: one quoted text with both parts, in table order.
  const std::string text = TransportMulticast(transport).to_string();
  const std::string pa = "(locator: udp/10.0.0.2:5000, qid: a1, whatami: router)";
  const std::string pb = "(locator: udp/10.0.0.3:5000, qid: b2, whatami: router)";
  EXPECT_THAT(text, ::testing::AnyOf(::testing::HasSubstr("peers: \"" + pa + pb + "\" }"),
                                     ::testing::HasSubstr("peers: \"" + pb + pa + "\" }")));
}

TEST_F(MulticastTransport, AHandleOfAGoneTransportFailsEveryOperation) {
  TransportMulticast handle;
  {
    auto transport = make(sns(1)).value();
    handle = TransportMulticast(transport);
    EXPECT_EQ(handle.get_link().value().group, loc(kGroup));
    groups_.delete_all();
  }
  EXPECT_EQ(handle.to_string(), "Transport multicast closed");
  message::NetworkMessage msg = transport_test::push(8);
  const std::vector<QError> errors = {
      handle.get_inner().error(), handle.get_sn_resolution().error(), handle.is_qos().error(),
      handle.is_shm().error(),    handle.get_link().error(),          handle.get_peers().error(),
      handle.schedule(msg).error(),
  };
  for (const QError& error : errors) {
    EXPECT_EQ(error.message(), "Transport multicast closed");
    EXPECT_TRUE(error.is<TransportClosed>());
  }
}

// ---- reception ----

// Over a link that compresses, a datagram can fail to form a batch; it came from a sender,
// so it is dropped and reading goes on.
TEST_F(MulticastTransport, AnUnreadableBatchIsDroppedAndReadingGoesOn) {
  auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
  const BatchConfig batch{.mtu = kMulticastMaxBatchSize, .is_streamed = false, .is_compression = true};
  TransportConfigMulticast config{config_.frame_resolution(), sns(1),
                                  TransportLinkMulticast::create(links::LinkMulticast(link), batch), std::nullopt};
  auto transport = TransportMulticastInner::make(manager_ref(), std::move(config)).value();
  groups_.adopt(transport);
  transport->set_callback(group_handler_);
  log::set_filter("debug");
  log::CaptureSink sink;
  ASSERT_TRUE(transport->start_rx().has_value());
  const protocol::Locator sender = loc("udp/10.0.0.2:5000");
  // The compressed flag over bytes that are no LZ4 block.
  link->push_datagram({0x01, 0xFF, 0xFF, 0xFF}, sender);
  // Then a Join in a plain batch (header byte 0).
  std::vector<std::uint8_t> plain{0x00};
  buffers::VecWriter writer(plain);
  const message::Join join{.version = config_.version,
                           .whatami = protocol::WhatAmI::Router,
                           .qid = transport_test::id("a1"),
                           .resolution = config_.resolution,
                           .batch_size = kMulticastMaxBatchSize,
                           .lease = 60s};
  ASSERT_TRUE(codec::write_transport_message(writer, message::TransportMessage{join}).has_value());
  link->push_datagram(plain, sender);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (transport->peers()->empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  log::reload_filter_from_env();
  EXPECT_EQ(transport->peers()->size(), 1u);
  EXPECT_TRUE(sink.contains(fmt::format("Read error from link: {} => {}. Decompression error", kSrc, kGroup)));
  EXPECT_FALSE(sink.contains("RX task failed"));
}

// ---- transmission ----

TEST(MulticastJoinState, FirstJoinAtOnceThenEveryInterval) {
  const MulticastLinkTaskConfig config{.join_interval = 100ms, .qid = transport_test::id("a1")};
  MulticastJoinState state(config, sns(1, PrioritySn{0, 5}));
  // A young steady clock: the first Join is due even at its epoch.
  const auto epoch = MulticastJoinState::Clock::time_point{};
  EXPECT_TRUE(state.is_due(epoch));
  EXPECT_EQ(state.deadline(), std::nullopt);
  state.on_join_sent(epoch + 1s);
  EXPECT_FALSE(state.is_due(epoch + 1s + 99ms));
  EXPECT_TRUE(state.is_due(epoch + 1s + 100ms));
  EXPECT_EQ(state.deadline(), epoch + 1s + 100ms);
  // next 0 starts from the Join mask: the Join announces 0 again.
  EXPECT_EQ(state.last_sns().front(), (PrioritySn{0xFFFFFFFF, 4}));
  EXPECT_EQ(state.make_join().next_sn, (PrioritySn{0, 5}));
}

TEST(MulticastJoinState, JoinMaskPerResolution) {
  const std::array<std::pair<protocol::Bits, std::uint32_t>, 4> cases{
      {{protocol::Bits::U8, 0xFF}, {protocol::Bits::U16, 0xFFFF}, {protocol::Bits::U32, 0xFFFFFFFF}, {protocol::Bits::U64, 0xFFFFFFFF}}};
  for (const auto& [bits, mask] : cases) {
    EXPECT_EQ(join_mask(bits), mask) << protocol::bits_debug_name(bits);
    const MulticastLinkTaskConfig config{.qid = transport_test::id("a1"), .sn_resolution = bits};
    // After a frame numbered with the generator's own mask (0x7F, ...), the Join announces
    // mask + 1, not 0: the Join mask is wider.
    MulticastJoinState state(config, sns(1, PrioritySn{0, 0}));
    const std::uint32_t generator_mask = protocol::bits_mask(bits);
    WBatch batch = WBatch::create(BatchConfig{});
    message::NetworkMessage msg = transport_test::push(4);
    ASSERT_EQ(batch.encode(message::NetworkMessageRef(msg),
                           message::FrameHeader{.reliability = protocol::Reliability::Reliable, .sn = generator_mask}),
              BatchEncode::Ok);
    state.on_batch_sent(batch, protocol::Priority::Data);
    EXPECT_EQ(state.make_join().next_sn, (PrioritySn{(generator_mask + 1) & mask, 0})) << protocol::bits_debug_name(bits);
  }
}

TEST_F(MulticastTransport, FirstJoinLeavesAtOnceWithTheNextNumbers) {
  config_.multicast.join_interval = 10s;
  config_.multicast.lease = 1234ms;
  config_.whatami = protocol::WhatAmI::Router;
  std::vector<PrioritySn> qos_sns;
  for (std::uint32_t i = 0; i < 8; ++i) qos_sns.push_back(PrioritySn{100 + i, 200 + i});
  struct Case {
    const char* name;
    std::vector<PrioritySn> initial;
  };
  for (const Case& c : {Case{"no QoS", sns(1, PrioritySn{11, 22})}, Case{"QoS", qos_sns}}) {
    auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
    auto transport = running(link, c.initial);
    ASSERT_TRUE(link->wait_written(1, 2s)) << c.name;
    const std::vector<message::Join> joins = transport_test::joins_in(link->written());
    ASSERT_EQ(joins.size(), 1u) << c.name;
    const message::Join& join = joins.front();
    EXPECT_EQ(join.qid, config_.qid);
    EXPECT_EQ(join.whatami, protocol::WhatAmI::Router);
    EXPECT_EQ(join.version, config_.version);
    EXPECT_EQ(join.resolution, config_.resolution);
    EXPECT_EQ(join.batch_size, 8192);
    EXPECT_EQ(join.lease, 1234ms);
    EXPECT_EQ(join.ext_patch, 1);
    EXPECT_FALSE(join.ext_shm.has_value());
    if (c.initial.size() == 1) {
      EXPECT_EQ(join.next_sn, c.initial.front());
      EXPECT_FALSE(join.ext_qos.has_value());
    } else {
      EXPECT_EQ(join.next_sn, (PrioritySn{0, 0}));
      ASSERT_TRUE(join.ext_qos.has_value());
      EXPECT_TRUE(std::equal(join.ext_qos->begin(), join.ext_qos->end(), c.initial.begin()));
    }
  }
}

TEST_F(MulticastTransport, LaterJoinsAnnounceTheNumberAfterTheLastSent) {
  config_.multicast.join_interval = 1s;
  auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
  // The reliable generator is at its last number: the frame wraps it to 0.
  auto transport = running(link, sns(1, PrioritySn{0x0FFFFFFF, 40}));
  ASSERT_TRUE(link->wait_written(1));
  message::NetworkMessage reliable = transport_test::push(16);
  ASSERT_EQ(outcome(transport->schedule_on_link(reliable)), "true");
  message::NetworkMessage best_effort = transport_test::push(16, protocol::Reliability::BestEffort);
  ASSERT_EQ(outcome(transport->schedule_on_link(best_effort)), "true");
  // Sent as soon as pushed, not with the next Join.
  ASSERT_TRUE(link->wait_written(2, 500ms));
  std::vector<message::Join> joins;
  for (int i = 0; i < 200 && joins.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    joins = transport_test::joins_in(link->written());
  }
  ASSERT_GE(joins.size(), 2u);
  EXPECT_EQ(joins[0].next_sn, (PrioritySn{0x0FFFFFFF, 40}));
  // The frames carried 0x0FFFFFFF and 40: the Join mask is wider than the generator's.
  EXPECT_EQ(joins[1].next_sn, (PrioritySn{0x10000000, 41}));
}

TEST_F(MulticastTransport, JoinsStillLeaveWhileThePipelineIsSaturated) {
  config_.multicast.join_interval = 50ms;
  // Every push leaves a full batch: the pipeline always has one ready.
  config_.batching = false;
  auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
  auto transport = running(link, sns(1));
  ASSERT_TRUE(link->wait_written(1));
  // Slower than the producers: a batch is always waiting.
  link->slow_writes(1ms);
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int i = 0; i < 3; ++i) {
    producers.emplace_back([&] {
      message::NetworkMessage msg = transport_test::push(512, protocol::Reliability::BestEffort);
      while (!stop.load()) (void)transport->schedule_on_link(msg);
    });
  }
  std::this_thread::sleep_for(600ms);
  stop = true;
  for (auto& producer : producers) producer.join();
  const auto written = link->written();
  const std::size_t joins = transport_test::joins_in(written).size();
  // About one Join per 50 ms; a starved Join would leave only the first.
  EXPECT_GE(joins, 5u) << "datagrams: " << written.size();
  EXPECT_GT(written.size(), 5 * joins);
}

TEST_F(MulticastTransport, AConfiguredResolutionIsAnnouncedAsConfigured) {
  config_.resolution = protocol::Resolution::from_u8(0x09);  // 16-bit frames, 32-bit requests
  auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
  auto transport = running(link, sns(1, PrioritySn{0x3FFF, 3}));
  ASSERT_TRUE(link->wait_written(1));
  const message::Join join = transport_test::joins_in(link->written()).front();
  EXPECT_EQ(join.resolution.as_u8(), 0x09);
  EXPECT_EQ(join.next_sn, (PrioritySn{0x3FFF, 3}));
}

TEST_F(MulticastTransport, ScheduleWithoutLinkOrPipelineDrops) {
  auto transport = make(sns(1)).value();
  message::NetworkMessage msg = transport_test::push(8);
  // Before start_tx there is no pipeline.
  EXPECT_EQ(outcome(transport->schedule_on_link(msg)), "false");
  block_on_net(transport->delete_transport());
  log::set_filter("trace");
  log::CaptureSink sink;
  EXPECT_EQ(outcome(transport->schedule_on_link(msg)), "false");
  log::reload_filter_from_env();
  EXPECT_TRUE(sink.contains("Message dropped because the transport has no links: "));
}

TEST_F(MulticastTransport, BatchesNeverExceedTheGroupLimit) {
  struct Case {
    std::uint16_t link_mtu;
    std::uint16_t expected;
  };
  config_.multicast.join_interval = 10s;
  for (const Case c : {Case{65535, 8192}, Case{1500, 1500}}) {
    auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup, c.link_mtu);
    auto transport = running(link, sns(1));
    ASSERT_TRUE(link->wait_written(1));
    EXPECT_EQ(transport_test::joins_in(link->written()).front().batch_size, c.expected);
    std::size_t total = 0;
    for (std::size_t size : {1000u, 3000u, 20000u, 500u, 7000u}) {
      message::NetworkMessage msg = transport_test::push(size);
      ASSERT_EQ(outcome(transport->schedule_on_link(msg)), "true");
      total += size;
    }
    ASSERT_TRUE(transport->stop_tx().has_value());
    // Flushed at the end at the latest: every payload byte went out.
    std::size_t sent = 0;
    for (int i = 0; i < 300 && sent < total; ++i) {
      std::this_thread::sleep_for(10ms);
      sent = 0;
      for (const auto& datagram : link->written()) sent += datagram.size();
    }
    EXPECT_GE(sent, total);
    for (const auto& datagram : link->written()) EXPECT_LE(datagram.size(), c.expected);
  }
}

TEST_F(MulticastTransport, AFailingWriteEndsTheTaskAndDeletesTheTransport) {
  config_.multicast.join_interval = 50ms;
  auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
  log::set_filter("debug");
  log::CaptureSink sink;
  link->fail_writes(QError("link write refused"));
  auto transport = running(link, sns(1));
  wait_group_closed();
  log::reload_filter_from_env();
  EXPECT_TRUE(sink.contains("TX task failed: link write refused"));
  EXPECT_EQ(group_handler_->closed_count(), 1);
  EXPECT_EQ(link->close_count(), 1);
  EXPECT_FALSE(in_table(loc(kGroup)));
  EXPECT_FALSE(transport->get_link().has_value());
}

TEST_F(MulticastTransport, ADrainedBatchThatCannotBeWrittenInTimeEndsTheTask) {
  config_.multicast.join_interval = 300ms;
  auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
  auto transport = running(link, sns(1));
  ASSERT_TRUE(link->wait_written(1));
  // The task is held writing a first batch while a second one is queued behind it.
  ASSERT_NO_FATAL_FAILURE(hold_a_write(*transport, *link));
  message::NetworkMessage second = transport_test::push(64);
  ASSERT_EQ(outcome(transport->schedule_on_link(second)), "true");
  log::set_filter("debug");
  log::CaptureSink sink;
  ASSERT_TRUE(transport->stop_tx().has_value());
  // The first write ends; the drained second one is held past its limit.
  link->pass_held_writes(1);
  wait_group_closed();
  log::reload_filter_from_env();
  EXPECT_TRUE(sink.contains(fmt::format("TX task failed: {} => {}: flush failed after 300 ms", kSrc, kGroup)));
  EXPECT_EQ(group_handler_->closed_count(), 1);
  EXPECT_FALSE(in_table(loc(kGroup)));
  EXPECT_EQ(link->written().size(), 2u);
}

TEST_F(MulticastTransport, AFailedReadDeletesTheTransportAndNothingIsWrittenAfterClose) {
  // A Join every 20 ms: a transmit task left running would soon write to the closed link.
  config_.multicast.join_interval = 20ms;
  auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
  auto transport = running(link, sns(1));
  ASSERT_TRUE(link->wait_written(2));
  log::set_filter("debug");
  log::CaptureSink sink;
  link->fail_reads(QError("group read refused"));
  ASSERT_TRUE(transport->start_rx().has_value());
  wait_group_closed();
  log::reload_filter_from_env();
  EXPECT_TRUE(sink.contains("RX task failed: group read refused"));
  EXPECT_EQ(group_handler_->closed_count(), 1);
  EXPECT_EQ(link->close_count(), 1);
  EXPECT_FALSE(in_table(loc(kGroup)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(link->writes_after_close(), 0u);
}

// The transport messages of a datagram the fake link recorded (none when it does not decode).
std::vector<message::TransportMessage> messages_in(const std::vector<std::uint8_t>& datagram) {
  return transport_test::decode_datagram(datagram).value_or(std::vector<message::TransportMessage>{});
}

// Until `done` holds (at most 5 s).
bool soon(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST_F(MulticastTransport, AFailedReadStillWaitsForTheTransmitTaskBeforeClosingTheLink) {
  config_.multicast.join_interval = 2s;
  auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
  auto transport = running(link, sns(1));
  ASSERT_TRUE(link->wait_written(1));
  // The transmit task is held writing one batch, with a second one queued behind it.
  ASSERT_NO_FATAL_FAILURE(hold_a_write(*transport, *link, 0x01));
  message::NetworkMessage second = transport_test::push(64, protocol::Reliability::Reliable,
                                                        message::QoSType::default_qos(), 0x02);
  ASSERT_EQ(outcome(transport->schedule_on_link(second)), "true");

  link->fail_reads(QError("group read refused"));
  ASSERT_TRUE(transport->start_rx().has_value());
  // The deletion has begun (the transport left the table) but must not close the link under
  // the transmit task's write.
  ASSERT_TRUE(soon([&] { return !in_table(loc(kGroup)); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(link->close_count(), 0);
  EXPECT_EQ(group_handler_->closed_count(), 0);

  link->hold_writes(false);
  wait_group_closed();
  EXPECT_EQ(group_handler_->closed_count(), 1);
  EXPECT_EQ(link->close_count(), 1);
  EXPECT_EQ(link->writes_after_close(), 0u);
  // Both batches left, the queued one flushed before the link closed.
  std::vector<std::uint8_t> fills;
  for (const auto& datagram : link->written()) {
    for (const auto& msg : messages_in(datagram)) {
      if (const auto* frame = std::get_if<message::Frame>(&msg.body)) {
        for (const auto& net : frame->payload) fills.push_back(transport_test::push_payload(net).front());
      }
    }
  }
  EXPECT_EQ(fills, (std::vector<std::uint8_t>{0x01, 0x02}));
}

// With and without QoS: the Close joins the batch of the Background queue (the only queue
// without QoS) that is waiting behind a held write, and leaves before the link is closed.
TEST_F(MulticastTransport, CloseQueuesACloseInTheBackgroundQueueThenDeletes) {
  for (const bool qos : {true, false}) {
    SCOPED_TRACE(qos ? "QoS" : "no QoS");
    groups_.delete_all();
    config_.multicast.join_interval = 2s;
    group_handler_ = std::make_shared<RecordingGroupHandler>();
    auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
    auto transport = running(link, sns(qos ? 8 : 1));
    ASSERT_TRUE(link->wait_written(1));

    ASSERT_NO_FATAL_FAILURE(hold_a_write(*transport, *link));
    message::NetworkMessage background = transport_test::push(
        16, protocol::Reliability::Reliable,
        message::QoSType(protocol::Priority::Background, protocol::CongestionControl::Block, false), 0xB7);
    ASSERT_EQ(outcome(transport->schedule_on_link(background)), "true");

    std::thread closing([&] { block_on_net(transport->close(message::close_reason::kUnresponsive)); });
    // The Close is queued before the transport leaves the table.
    ASSERT_TRUE(soon([&] { return !in_table(loc(kGroup)); }));
    link->hold_writes(false);
    closing.join();

    EXPECT_EQ(link->close_count(), 1);
    EXPECT_EQ(link->writes_after_close(), 0u);
    const std::vector<std::vector<std::uint8_t>> written = link->written();
    ASSERT_FALSE(written.empty());
    const std::vector<message::TransportMessage> last = transport_test::decode_datagram(written.back()).value();
    ASSERT_EQ(last.size(), 2u);
    const auto* frame = std::get_if<message::Frame>(&last[0].body);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(transport_test::push_payload(frame->payload.at(0)).front(), 0xB7);
    if (qos) {
      EXPECT_EQ(frame->ext_qos, protocol::Priority::Background);
    }
    const auto* close = std::get_if<message::Close>(&last[1].body);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->reason, message::close_reason::kUnresponsive);
    EXPECT_FALSE(close->session);
    EXPECT_EQ(group_handler_->closed_count(), 1);

    // Closing again finds nothing left: no second Close, no second `closed`.
    log::set_filter("trace");
    log::CaptureSink sink;
    block_on_net(transport->close(message::close_reason::kGeneric));
    log::reload_filter_from_env();
    EXPECT_TRUE(sink.contains(fmt::format("Can not delete the transport for locator: {}", kGroup)));
    EXPECT_EQ(link->written().size(), written.size());
    EXPECT_EQ(link->close_count(), 1);
    EXPECT_EQ(group_handler_->closed_count(), 1);
  }
}

// Without a free batch the Close waits with no time limit; the end of the transmit task
// (its write failed) ends that wait, and the transport is still deleted.
TEST_F(MulticastTransport, CloseStopsWaitingForABatchWhenTheTransmitTaskEnds) {
  config_.multicast.join_interval = 2s;
  config_.queue_size.fill(1);
  auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
  auto transport = running(link, sns(1));
  ASSERT_TRUE(link->wait_written(1));
  ASSERT_NO_FATAL_FAILURE(hold_a_write(*transport, *link));

  std::atomic<bool> closed{false};
  std::thread closing([&] {
    block_on_net(transport->close(message::close_reason::kGeneric));
    closed = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(closed.load());
  EXPECT_TRUE(in_table(loc(kGroup)));
  link->fail_writes(QError("link write refused"));
  link->hold_writes(false);
  closing.join();
  EXPECT_FALSE(in_table(loc(kGroup)));
  EXPECT_EQ(link->close_count(), 1);
  EXPECT_EQ(group_handler_->closed_count(), 1);
  for (const auto& datagram : link->written()) {
    for (const auto& msg : messages_in(datagram)) {
      EXPECT_FALSE(std::holds_alternative<message::Close>(msg.body));
    }
  }
}

// A Join due every millisecond keeps its deadline racing the transmit task's wait for a batch.
// Whichever wins, every batch taken from the pipeline must come back: bursts far larger than
// the queue, blocking and droppable, are then all accepted round after round, and a Close
// queued in the middle of a burst still finds a batch.
TEST_F(MulticastTransport, RepeatedBurstsLargerThanTheQueueNeverRunOutOfBatches) {
  config_.multicast.join_interval = 1ms;
  auto link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
  auto transport = running(link, sns(1));
  ASSERT_TRUE(link->wait_written(1));
  const message::NetworkMessage blocking = transport_test::push(
      64, protocol::Reliability::Reliable,
      message::QoSType(protocol::Priority::Data, protocol::CongestionControl::Block, false), 0xB1);
  const message::NetworkMessage droppable = transport_test::push(64, protocol::Reliability::BestEffort);
  for (int round = 0; round < 100; ++round) {
    for (const message::NetworkMessage* msg : {&blocking, &droppable}) {
      for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(outcome(transport->schedule_on_link(*msg)), "true") << "round " << round << ", message " << i;
      }
    }
  }

  std::thread burst([&] {
    for (int i = 0; i < 64; ++i) (void)transport->schedule_on_link(blocking);
  });
  std::this_thread::sleep_for(1ms);
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    block_on_net(transport->close(message::close_reason::kGeneric));
    closed = true;
  });
  // A Close that waits for a batch that never comes back would wait forever: deleting the
  // transport ends that wait, so the test fails instead of hanging.
  const bool closed_in_time = soon([&] { return closed.load(); });
  if (!closed_in_time) block_on_net(transport->delete_transport());
  closing.join();
  burst.join();
  ASSERT_TRUE(closed_in_time);
  EXPECT_FALSE(in_table(loc(kGroup)));
  EXPECT_EQ(link->close_count(), 1);
  bool close_sent = false;
  for (const auto& datagram : link->written()) {
    for (const auto& msg : messages_in(datagram)) close_sent = close_sent || std::holds_alternative<message::Close>(msg.body);
  }
  EXPECT_TRUE(close_sent);
}

TEST_F(MulticastTransport, TheLinkManagerOfAKindGoesWithItsLastTransport) {
  const protocol::Locator other_group = loc("udp/224.0.0.225:7447");
  auto a = make(sns(1)).value();
  auto b = make(sns(1), std::make_shared<FakeGroupLink>(kSrc, other_group.as_str())).value();
  block_on_net([](TransportManagerStateMulticast state, std::shared_ptr<TransportMulticastInner> a,
                  std::shared_ptr<TransportMulticastInner> b) -> asio::awaitable<void> {
    auto transports = co_await state.transports->lock();
    transports->transports.emplace(loc(kGroup), a);
    transports->transports.emplace(loc("udp/224.0.0.225:7447"), b);
    auto protocols = co_await state.protocols->lock();
    protocols->emplace(links::LinkKind::Udp, links::LinkManagerBuilderMulticast::make(links::LinkKind::Udp).value());
  }(state_, a, b));
  const auto has_udp_manager = [&] {
    return block_on_net([](TransportManagerStateMulticast state) -> asio::awaitable<bool> {
      auto protocols = co_await state.protocols->lock();
      co_return protocols->contains(links::LinkKind::Udp);
    }(state_));
  };

  ASSERT_TRUE(block_on_net(del_transport_multicast(state_, loc(kGroup))).has_value());
  EXPECT_FALSE(in_table(loc(kGroup)));
  EXPECT_TRUE(in_table(other_group));
  EXPECT_TRUE(has_udp_manager());

  log::set_filter("trace");
  log::CaptureSink sink;
  const QResult<void> again = block_on_net(del_transport_multicast(state_, loc(kGroup)));
  log::reload_filter_from_env();
  ASSERT_FALSE(again.has_value());
  const std::string text = fmt::format("Can not delete the transport for locator: {}", kGroup);
  EXPECT_EQ(again.error().message(), text);
  EXPECT_TRUE(sink.contains(text));
  EXPECT_TRUE(in_table(other_group));
  EXPECT_TRUE(has_udp_manager());

  ASSERT_TRUE(block_on_net(del_transport_multicast(state_, other_group)).has_value());
  EXPECT_FALSE(in_table(other_group));
  EXPECT_FALSE(has_udp_manager());
}

}  // namespace qurel::transport::multicast_tests
