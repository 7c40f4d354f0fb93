// Transport creation: handshaken links (in-memory pairs, hand-made configurations) become new
// transports, join the peer's transport or are refused with the Close reason the peer reads.
#include <qurel/config/config.hpp>
#include <qurel/link_test/memory_link.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "manager.hpp"
#include "unicast/transport_creation.hpp"

namespace qurel::transport::creation_tests {

using transport_test::block_on_net;
using transport_test::config_for;
using transport_test::RecordingEventHandler;
using transport_test::RecordingPeerHandler;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLease = 10s;

// A peer handler whose new_link takes its time, as a slow runtime would.
class SlowLinkHandler final : public TransportEventHandler {
 public:
  QResult<std::shared_ptr<TransportPeerEventHandler>> new_unicast(const TransportPeer&,
                                                                  const TransportUnicast&) override {
    return std::shared_ptr<TransportPeerEventHandler>(peer);
  }
  QResult<std::shared_ptr<TransportMulticastEventHandler>> new_multicast(const TransportMulticast&) override {
    return std::unexpected(QError("no multicast here"));
  }

  class Peer final : public TransportPeerEventHandler {
   public:
    QResult<void> handle_message(message::NetworkMessage msg) override { return recording->handle_message(std::move(msg)); }
    void new_link(const links::Link& link) override {
      std::this_thread::sleep_for(500ms);
      recording->new_link(link);
    }
    void del_link(const links::Link& link) override { recording->del_link(link); }
    void closed() override { recording->closed(); }
    std::shared_ptr<RecordingPeerHandler> recording = std::make_shared<RecordingPeerHandler>();
  };
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
};

class TransportCreation : public ::testing::Test {
 protected:
  struct Node {
    TransportManager manager;
    std::shared_ptr<RecordingEventHandler> events;
  };

  Node node(const std::function<void(config::Config&)>& change = {},
            std::shared_ptr<TransportEventHandler> handler = nullptr) {
    config::Config c;
    c.transport.shared_memory.enabled = false;
    if (change) change(c);
    const config::ExpandedConfig expanded = std::move(c).expanded();
    auto events = std::make_shared<RecordingEventHandler>();
    if (!handler) handler = events;
    TransportManager manager =
        std::move(block_on_net(TransportManagerBuilder::from_config(expanded)).value()).build(handler).value();
    managers_.push_back(manager);
    return Node{manager, events};
  }
  ~TransportCreation() override {
    for (const TransportManager& m : managers_) block_on_net(m.close());
  }

  // A connection: `ours` for the manager under test (outbound, so the one-inbound-link rule
  // does not apply), `theirs` the peer's end.
  struct Connection {
    LinkUnicastWithOpenAck ours;
    TransportLinkUnicast theirs;
  };
  static TransportLinkUnicast transport_link(std::shared_ptr<link_test::MemoryLink> end) {
    TransportLinkUnicastConfig config;
    config.batch.is_streamed = true;
    return TransportLinkUnicast::create(links::LinkUnicast::single(std::move(end)), config);
  }
  static Connection connect() {
    auto [a, b] = link_test::MemoryLink::pair();
    return Connection{LinkUnicastWithOpenAck{transport_link(a), std::nullopt, std::nullopt}, transport_link(b)};
  }

  static QResult<TransportUnicast> init(const TransportManager& m, TransportConfigUnicast config,
                                        LinkUnicastWithOpenAck link, std::uint32_t peer_sn = 2000) {
    return block_on_net(init_transport_unicast(TransportManagerAccess::inner(m), std::move(config), std::move(link), peer_sn, kLease));
  }

  // The reason of the first Close the peer's end reads (other messages skipped); nothing when
  // the link ends first (`report`: that is a failure).
  static std::optional<std::uint8_t> close_reason_read(const TransportLinkUnicast& theirs, bool report = true) {
    for (int i = 0; i < 16; ++i) {
      QResult<message::TransportMessage> msg = block_on_net(theirs.recv());
      if (!msg) {
        if (report) ADD_FAILURE() << "the peer read no Close: " << msg.error();
        return std::nullopt;
      }
      if (const auto* close = std::get_if<message::Close>(&msg->body)) return close->reason;
    }
    return std::nullopt;
  }

  static std::size_t table_size(const TransportManager& m) { return m.get_transports_unicast_blocking().size(); }

  std::vector<TransportManager> managers_;
};

TEST_F(TransportCreation, ALinkToItselfIsClosedWithConnectionToSelf) {
  log::CaptureSink sink;
  const Node a = node();
  Connection c = connect();
  const protocol::QurelIdProto own = TransportManagerAccess::config(a.manager).qid;
  const QResult<TransportUnicast> made = init(a.manager, config_for(own, true, 100), std::move(c.ours));
  ASSERT_FALSE(made.has_value());
  const std::string expected = fmt::format("{} Attempt to establish transport to itself", own);
  EXPECT_EQ(made.error().message(), expected);
  EXPECT_TRUE(made.error().is<ConnectionToSelf>());
  EXPECT_EQ(close_reason_read(c.theirs), message::close_reason::kConnectionToSelf);
  EXPECT_EQ(table_size(a.manager), 0u);
  bool warned = false;
  for (const log::CapturedLine& line : sink.lines()) warned |= line.text == expected && line.level == log::Level::warn;
  EXPECT_TRUE(warned);
}

TEST_F(TransportCreation, MaxSessionsRefusesNewPeersOnly) {
  const Node a = node([](config::Config& c) { c.transport.unicast.max_sessions = 1; });
  const protocol::QurelIdProto first = protocol::QurelIdProto::rand();
  const protocol::QurelIdProto second = protocol::QurelIdProto::rand();
  Connection one = connect();
  ASSERT_TRUE(init(a.manager, config_for(first, true, 100), std::move(one.ours)).has_value());
  Connection two = connect();
  const QResult<TransportUnicast> refused = init(a.manager, config_for(second, true, 100), std::move(two.ours));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format("Max transports reached (1). Denying new transport with peer: {}", second));
  EXPECT_TRUE(refused.error().is<TooManyTransports>());
  EXPECT_EQ(close_reason_read(two.theirs), message::close_reason::kInvalid);
  // A further link of the known peer still joins.
  Connection three = connect();
  EXPECT_TRUE(init(a.manager, config_for(first, true, 100), std::move(three.ours)).has_value());
  EXPECT_EQ(table_size(a.manager), 1u);
}

TEST_F(TransportCreation, AFurtherLinkJoinsOnlyWithAnEqualConfiguration) {
  const Node a = node();
  const protocol::QurelIdProto peer = protocol::QurelIdProto::rand();
  Connection first = connect();
  const TransportUnicast transport = init(a.manager, config_for(peer, true, 100), std::move(first.ours)).value();
  Connection second = connect();
  const TransportUnicast joined = init(a.manager, config_for(peer, true, 100), std::move(second.ours)).value();
  EXPECT_EQ(joined, transport);
  EXPECT_EQ(transport.get_links().value().size(), 2u);
  EXPECT_EQ(a.events->last_handler()->new_links().size(), 2u);

  Connection third = connect();
  const TransportConfigUnicast other = config_for(peer, true, 101);
  const QResult<TransportUnicast> refused = init(a.manager, other, std::move(third.ours));
  ASSERT_FALSE(refused.has_value());
  auto inner = transport.get_inner().value();
  EXPECT_EQ(refused.error().message(), fmt::format("Transport with peer {} already exist. Invalid config: {}. Expected: {}.",
                                                   peer, other, inner->get_config()));
  EXPECT_TRUE(refused.error().is<TransportExists>());
  EXPECT_EQ(close_reason_read(third.theirs), message::close_reason::kInvalid);
  EXPECT_EQ(transport.get_links().value().size(), 2u);
  EXPECT_EQ(table_size(a.manager), 1u);
}

TEST_F(TransportCreation, ARefusingRuntimeGetsTheTransportClosedAndRemoved) {
  const Node a = node();
  a.events->fail_with(QError("Runtime not yet ready!"));
  Connection c = connect();
  const QResult<TransportUnicast> made = init(a.manager, config_for(protocol::QurelIdProto::rand(), true, 100), std::move(c.ours));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "Runtime not yet ready!");
  // The transport's close queues its Close behind the link's write loop, which may not have
  // written anything yet: the peer sees that Close or the end of the link.
  const std::optional<std::uint8_t> reason = close_reason_read(c.theirs, false);
  EXPECT_TRUE(!reason || *reason == message::close_reason::kGeneric);
  EXPECT_FALSE(block_on_net(c.theirs.recv()).has_value());
  EXPECT_EQ(table_size(a.manager), 0u);
  EXPECT_EQ(a.events->peers().size(), 1u);
}

TEST_F(TransportCreation, AFailingFirstLinkClosesTheNewTransportAndTheLink) {
  const Node a = node();
  // An initial number beyond 8-bit sequence numbers: the receive side cannot be synchronised.
  TransportConfigUnicast config = config_for(protocol::QurelIdProto::rand(), true, 100);
  config.sn_resolution = protocol::Bits::U8;
  Connection c = connect();
  const QResult<TransportUnicast> made = init(a.manager, config, std::move(c.ours), 1000);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(close_reason_read(c.theirs), message::close_reason::kGeneric);
  EXPECT_EQ(table_size(a.manager), 0u);
  EXPECT_TRUE(a.events->peers().empty());
}

TEST_F(TransportCreation, ALowLatencyConfigurationMakesALowLatencyTransport) {
  const Node a = node();
  const Node b = node();
  auto [a_end, b_end] = link_test::MemoryLink::pair();
  TransportConfigUnicast to_b = config_for(TransportManagerAccess::config(b.manager).qid, false, 100);
  TransportConfigUnicast to_a = config_for(TransportManagerAccess::config(a.manager).qid, false, 2000);
  to_b.is_lowlatency = true;
  to_a.is_lowlatency = true;
  const TransportUnicast a_to_b =
      init(a.manager, to_b, LinkUnicastWithOpenAck{transport_link(a_end), std::nullopt, std::nullopt}, 2000).value();
  const TransportUnicast b_to_a =
      init(b.manager, to_a, LinkUnicastWithOpenAck{transport_link(b_end), std::nullopt, std::nullopt}, 100).value();
  EXPECT_NE(std::dynamic_pointer_cast<TransportUnicastLowlatency>(a_to_b.get_inner().value()), nullptr);
  message::NetworkMessage msg = transport_test::push(16);
  EXPECT_TRUE(a_to_b.schedule(msg).value());
  ASSERT_TRUE(b.events->last_handler() != nullptr);
  EXPECT_TRUE(b.events->last_handler()->wait_messages(1, 5s));
  // Its one link is taken: another with the same configuration is refused.
  Connection more = connect();
  EXPECT_FALSE(init(a.manager, to_b, std::move(more.ours)).has_value());
  EXPECT_EQ(close_reason_read(more.theirs), message::close_reason::kGeneric);
  (void)b_to_a;
}

TEST_F(TransportCreation, ADeadlineDuringTheAnnouncementLeavesNoHalfStartedTransport) {
  auto slow = std::make_shared<SlowLinkHandler>();
  const Node a = node({}, slow);
  const Node b = node();
  auto [a_end, b_end] = link_test::MemoryLink::pair();
  const protocol::QurelIdProto a_qid = TransportManagerAccess::config(a.manager).qid;
  const protocol::QurelIdProto b_qid = TransportManagerAccess::config(b.manager).qid;

  // The handshake's deadline races the creation, as the accepting side does.
  const bool deadline_won = block_on_net([](TransportManager m, TransportConfigUnicast config,
                                            LinkUnicastWithOpenAck link) -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, 50ms);
    auto [order, failure, result, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, init_transport_unicast(TransportManagerAccess::inner(m), std::move(config), std::move(link), 2000, kLease),
                           asio::deferred),
            deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)failure;
    (void)result;
    (void)timer_error;
    co_return order[0] == 1;
  }(a.manager, config_for(b_qid, true, 100),
    LinkUnicastWithOpenAck{transport_link(a_end), std::nullopt, std::nullopt}));
  EXPECT_TRUE(deadline_won);
  ASSERT_EQ(table_size(a.manager), 1u);

  // Its receive side runs: what b sends arrives.
  LinkUnicastWithOpenAck b_link{transport_link(b_end), std::nullopt, std::nullopt};
  const TransportUnicast to_a = init(b.manager, config_for(a_qid, true, 2000), std::move(b_link), 100).value();
  message::NetworkMessage msg = transport_test::push(16);
  EXPECT_TRUE(to_a.schedule(msg).value());
  EXPECT_TRUE(slow->peer->recording->wait_messages(1, 5s));
  EXPECT_EQ(slow->peer->recording->new_links().size(), 1u);
}

}  // namespace qurel::transport::creation_tests
