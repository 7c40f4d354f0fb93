// Two nodes in one process over every link kind: A listens with add_listener, B opens a
// transport to A's locator, both built from configurations as a node builds its manager, over
// real sockets on loopback. One table of rows, one per kind; a row that a kind cannot serve
// says why in the table.
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/slice_buffer.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/tcp_relay.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qurel::transport_scenarios {

using namespace std::chrono_literals;
using protocol::Priority;
using protocol::Reliability;
using transport::TransportUnicast;
using transport_test::ManagerPair;
using transport_test::ManagerPairOptions;
using transport_test::ManagerPairRow;
using transport_test::Side;

struct KindRow {
  ManagerPairRow pair;
  // The protocol of the links both sides report.
  std::string protocol;
  // Links each side's transport holds.
  std::size_t links = 1;
  // The certificate name A's link reports of B (mutual TLS); unset: none.
  std::optional<std::string> opener_name = std::nullopt;
  // Why messages may be lost or reordered on this kind; empty for a reliable kind.
  std::string best_effort = {};
  // Why shared memory is not tested on this row; empty where it is.
  std::string no_shm = {};
  // A second listen endpoint of the kind; empty: the first one again (port 0: another port).
  std::string second_listen = {};
};

void PrintTo(const KindRow& row, std::ostream* out) { *out << row.pair.name; }

std::string row_name(const ::testing::TestParamInfo<KindRow>& info) { return info.param.pair.name; }

const std::string kShmElsewhere = "shared memory is negotiated alike on every kind; the TCP and Unix rows test it";

transport_test::Configure tls(bool mutual) {
  return [mutual](config::Config& c, Side side, const std::filesystem::path&) {
    transport_test::configure_test_tls(c, side, mutual);
  };
}

const KindRow kRows[] = {
    {.pair = {.name = "Tcp", .listen_endpoint = "tcp/127.0.0.1:0"}, .protocol = "tcp"},
    {.pair = {.name = "Tls", .listen_endpoint = "tls/127.0.0.1:0", .configure = tls(false)},
     .protocol = "tls",
     .no_shm = kShmElsewhere},
    {.pair = {.name = "MutualTls", .listen_endpoint = "tls/127.0.0.1:0", .configure = tls(true)},
     .protocol = "tls",
     .opener_name = "opener",
     .no_shm = kShmElsewhere},
    {.pair = {.name = "Udp", .listen_endpoint = "udp/127.0.0.1:0"},
     .protocol = "udp",
     .best_effort = "plain UDP neither retransmits nor reorders: a lost datagram is lost",
     .no_shm = kShmElsewhere},
    {.pair = {.name = "ReliableUdp", .listen_endpoint = "udp/127.0.0.1:0?rel=1"},
     .protocol = "udp",
     .no_shm = kShmElsewhere},
    {.pair = {.name = "QuicMultistream", .listen_endpoint = "quic/127.0.0.1:0?multistream=1", .configure = tls(false)},
     .protocol = "quic",
     .no_shm = kShmElsewhere},
    {.pair = {.name = "QuicMixedReliability", .listen_endpoint = "quic/127.0.0.1:0?mixed_rel=1", .configure = tls(false)},
     .protocol = "quic",
     .links = 2,
     .no_shm = kShmElsewhere},
    {.pair = {.name = "QuicDatagrams", .listen_endpoint = "quic/127.0.0.1:0?rel=0", .configure = tls(false)},
     .protocol = "quic",
     .best_effort = "QUIC datagrams are not retransmitted: a lost datagram is lost",
     .no_shm = kShmElsewhere},
    {.pair = {.name = "Ws", .listen_endpoint = "ws/127.0.0.1:0"}, .protocol = "ws", .no_shm = kShmElsewhere},
    {.pair = {.name = "UnixStream", .listen_endpoint = "unixsock-stream/{dir}/a.sock"},
     .protocol = "unixsock-stream",
     .second_listen = "unixsock-stream/{dir}/b.sock"},
};

using transport_test::eventually;

// A payload that names its priority and its place in the sequence.
std::vector<std::uint8_t> numbered(Priority priority, std::uint32_t index, std::size_t size = 16) {
  std::vector<std::uint8_t> bytes(size, 0xA5);
  bytes[0] = static_cast<std::uint8_t>(priority);
  for (std::size_t i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  return bytes;
}
std::uint32_t index_of(const std::vector<std::uint8_t>& payload) {
  std::uint32_t index = 0;
  for (std::size_t i = 0; i < 4; ++i) index |= static_cast<std::uint32_t>(payload.at(1 + i)) << (8 * i);
  return index;
}

message::NetworkMessage message_at(Priority priority, std::uint32_t index, Reliability reliability) {
  return transport_test::push_with(numbered(priority, index), reliability,
                                   message::QoSType(priority, protocol::CongestionControl::Block, false));
}

// Schedules `msg` on `transport`; true when it was queued.
bool send(const TransportUnicast& transport, message::NetworkMessage msg) {
  const QResult<bool> queued = transport.schedule(msg);
  return queued.has_value() && *queued;
}

class TwoNodes : public ::testing::TestWithParam<KindRow> {
 protected:
  std::unique_ptr<ManagerPair> make_pair(ManagerPairOptions options = {}) {
    QResult<std::unique_ptr<ManagerPair>> made = ManagerPair::create(GetParam().pair, std::move(options));
    EXPECT_TRUE(made.has_value()) << made.error();
    return made.has_value() ? std::move(*made) : nullptr;
  }
  // A pair whose B opened a transport to A: the two ends and their recording handlers.
  struct Connected {
    std::unique_ptr<ManagerPair> pair;
    TransportUnicast at_b;
    TransportUnicast at_a;
    std::shared_ptr<transport_test::RecordingPeerHandler> b_handler;
    std::shared_ptr<transport_test::RecordingPeerHandler> a_handler;
  };
  std::optional<Connected> connect(ManagerPairOptions options = {}) {
    auto pair = make_pair(std::move(options));
    if (pair == nullptr) return std::nullopt;
    const auto connected = pair->connect();
    EXPECT_TRUE(connected.has_value()) << connected.error();
    if (!connected) return std::nullopt;
    Connected out{std::move(pair), connected->first, connected->second, transport_test::recording_handler(connected->first),
                  transport_test::recording_handler(connected->second)};
    EXPECT_NE(out.a_handler, nullptr);
    EXPECT_NE(out.b_handler, nullptr);
    if (out.a_handler == nullptr || out.b_handler == nullptr) return std::nullopt;
    return out;
  }
  bool reliable() const { return GetParam().best_effort.empty(); }
  Reliability reliability() const { return reliable() ? Reliability::Reliable : Reliability::BestEffort; }
};

TEST_P(TwoNodes, HandshakeCompletesAndEachSideSeesTheOtherOverItsKind) {
  const auto c = connect();
  ASSERT_TRUE(c);
  const std::pair<const TransportUnicast*, protocol::QurelIdProto> sides[] = {{&c->at_b, c->pair->a().qid()},
                                                                               {&c->at_a, c->pair->b().qid()}};
  for (const auto& [transport, peer_id] : sides) {
    const QResult<transport::TransportPeer> peer = transport->get_peer();
    ASSERT_TRUE(peer.has_value()) << peer.error();
    EXPECT_EQ(peer->qid, peer_id);
    ASSERT_EQ(peer->links.size(), GetParam().links) << to_string(*peer);
    for (const links::Link& link : peer->links) {
      EXPECT_EQ(link.src.protocol(), GetParam().protocol) << to_string(*peer);
      EXPECT_EQ(link.dst.protocol(), GetParam().protocol) << to_string(*peer);
    }
    if (GetParam().links == 2) {
      // A mixed-reliability connection: the reliable streams and the unreliable datagrams.
      EXPECT_NE(peer->links[0].is_streamed, peer->links[1].is_streamed) << to_string(*peer);
    }
  }
  EXPECT_EQ(c->at_a.get_peer().value().links.at(0).auth_identifier.common_name(), GetParam().opener_name);
  EXPECT_EQ(c->pair->a().transports().size(), 1u);
  EXPECT_EQ(c->pair->b().transports().size(), 1u);
}

// The indices received, in arrival order.
std::vector<std::uint32_t> indices(const std::vector<message::NetworkMessage>& messages) {
  std::vector<std::uint32_t> out;
  for (const message::NetworkMessage& msg : messages) out.push_back(index_of(transport_test::push_payload(msg)));
  return out;
}
std::vector<std::uint32_t> first_indices(std::uint32_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

TEST_P(TwoNodes, MessagesOfEveryPriorityArriveWithTheirPriorityAndInOrderPerPriority) {
  if (!reliable()) GTEST_SKIP() << GetParam().best_effort << " (PacedSmallMessagesArriveInOrder covers this kind)";
  const auto c = connect();
  ASSERT_TRUE(c);
  constexpr std::uint32_t kPerPriority = 10;
  // Both ways: B to A, then A to B.
  for (const auto& [from, receiver] : {std::pair{c->at_b, c->a_handler}, std::pair{c->at_a, c->b_handler}}) {
    for (std::uint32_t i = 0; i < kPerPriority; ++i) {
      for (std::uint8_t p = 0; p < protocol::kPriorityCount; ++p) {
        ASSERT_TRUE(send(from, message_at(static_cast<Priority>(p), i, Reliability::Reliable)));
      }
    }
    ASSERT_TRUE(receiver->wait_messages(kPerPriority * protocol::kPriorityCount)) << receiver->messages().size();
    std::vector<std::vector<std::uint32_t>> seen(protocol::kPriorityCount);
    for (const message::NetworkMessage& msg : receiver->messages()) {
      const std::vector<std::uint8_t> payload = transport_test::push_payload(msg);
      ASSERT_EQ(payload.size(), 16u);
      EXPECT_EQ(static_cast<std::uint8_t>(msg.qos().priority()), payload[0]);
      seen.at(payload[0]).push_back(index_of(payload));
    }
    for (std::size_t p = 0; p < seen.size(); ++p) EXPECT_EQ(seen[p], first_indices(kPerPriority)) << "priority " << p;
  }
}

TEST_P(TwoNodes, WithoutQosEveryPriorityTravelsOnTheOneDataChannelInSendingOrder) {
  if (!reliable()) GTEST_SKIP() << GetParam().best_effort << " (PacedSmallMessagesArriveInOrder covers this kind)";
  const auto c = connect({.configure = [](config::Config& config, Side, const std::filesystem::path&) {
    config.transport.unicast.qos.enabled = false;
  }});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->at_b.get_peer().value().is_qos);
  EXPECT_FALSE(c->at_a.get_peer().value().is_qos);
  // From Background down to Control, over and over: one channel keeps the sending order.
  constexpr std::uint32_t kCount = 4 * protocol::kPriorityCount;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    const auto priority = static_cast<Priority>(protocol::kPriorityCount - 1 - i % protocol::kPriorityCount);
    ASSERT_TRUE(send(c->at_b, message_at(priority, i, Reliability::Reliable)));
  }
  ASSERT_TRUE(c->a_handler->wait_messages(kCount)) << c->a_handler->messages().size();
  EXPECT_EQ(indices(c->a_handler->messages()), first_indices(kCount));
}

// Blocking: a droppable message may be dropped when no batch frees up in time.
const message::QoSType kBlock(Priority::Data, protocol::CongestionControl::Block, false);

TEST_P(TwoNodes, PacedSmallMessagesArriveInOrder) {
  const auto c = connect();
  ASSERT_TRUE(c);
  constexpr std::uint32_t kCount = 20;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // Blocking: on a busy machine the writer can be held up longer than a droppable message
    // waits for a batch, and dropping is not what this test is about.
    ASSERT_TRUE(send(c->at_b, transport_test::push_with(numbered(Priority::Data, i), reliability(), kBlock)));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(c->a_handler->wait_messages(kCount)) << c->a_handler->messages().size();
  EXPECT_EQ(indices(c->a_handler->messages()), first_indices(kCount));
}

TEST_P(TwoNodes, FourMebibyteMessageArrivesIntactAndOnceInSmallBatches) {
  if (!reliable()) GTEST_SKIP() << GetParam().best_effort << ": one lost fragment of a large message loses all of it";
  const auto c = connect({.configure = [](config::Config& config, Side, const std::filesystem::path&) {
    config.transport.link.tx.batch_size = 8192;
  }});
  ASSERT_TRUE(c);
  const std::vector<std::uint8_t> big = transport_test::incompressible_bytes(4u << 20, 31);
  ASSERT_TRUE(send(c->at_b, transport_test::push_with(big, Reliability::Reliable, kBlock)));
  // A small message behind it: once it is in, a second copy of the large one would be too.
  ASSERT_TRUE(send(c->at_b, transport_test::push_with(numbered(Priority::Data, 7), Reliability::Reliable, kBlock)));
  ASSERT_TRUE(c->a_handler->wait_messages(2, 60s)) << c->a_handler->messages().size();
  const std::vector<message::NetworkMessage> got = c->a_handler->messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(transport_test::push_payload(got[0]) == big) << "the large message arrived altered";
  EXPECT_EQ(index_of(transport_test::push_payload(got[1])), 7u);
}

// Trace lines of the transports' receive side while it lives (a received Close shows there),
// the filter restored after.
class ReceiveTrace {
 public:
  ReceiveTrace() { log::set_filter("info,qurel::transport::unicast::universal::rx=trace"); }
  ~ReceiveTrace() { log::reload_filter_from_env(); }
  bool wait_for(std::string_view text) const {
    return eventually([&] { return sink_.contains(text); });
  }
  std::size_t count(std::string_view text) const {
    const std::vector<log::CapturedLine> lines = sink_.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const log::CapturedLine& line) {
      return line.text.find(text) != std::string::npos;
    }));
  }

 private:
  log::CaptureSink sink_;
};

// A transport closed on request says so on each of its links (the whole-session flag clear).
constexpr std::string_view kGenericClose = "Received: Close { reason: GENERIC, session: false }";
// How soon a peer learns that the other side closed: well inside the default lease of 10 s.
constexpr std::chrono::milliseconds kTold = 3s;

TEST_P(TwoNodes, WhenBClosesASeesTheCloseAndIsToldOnce) {
  const auto c = connect();
  ASSERT_TRUE(c);
  const ReceiveTrace trace;
  const QResult<void> closed = transport_test::block_on_net(c->at_b.close(message::close_reason::kGeneric));
  ASSERT_TRUE(closed.has_value()) << closed.error();
  // Told at once, long before its lease (10 s) could have ended it.
  ASSERT_TRUE(c->a_handler->wait_closed(kTold));
  EXPECT_TRUE(trace.wait_for(kGenericClose));
  EXPECT_TRUE(eventually([&] { return c->pair->a().transports().empty(); }));
  EXPECT_TRUE(c->pair->b().transports().empty());
  // Late link ends (the peer's socket closing after its Close) tell nothing more.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->a_handler->closed_count(), 1);
}

// Whether a received payload lies in shared memory (it crossed as a reference).
bool payload_in_shared_memory(const message::NetworkMessage& msg) {
  const auto* push = std::get_if<message::Push>(&msg.body);
  const auto* put = push != nullptr ? std::get_if<message::Put>(&push->payload) : nullptr;
  if (put == nullptr) return false;
  for (const buffers::QSlice& slice : put->payload.slices()) {
    if (slice.buffer() != nullptr && slice.buffer()->shm_reference() != nullptr) return true;
  }
  return false;
}

TEST_P(TwoNodes, SharedMemoryCarriesTheFirstLargePayloadAsBytesAndALaterOneAsAReference) {
  if (!GetParam().no_shm.empty()) GTEST_SKIP() << GetParam().no_shm;
  // 4 MiB: the pool stays inside a normal user's locked-memory limit.
  const auto c = connect({.configure = [](config::Config& config, Side, const std::filesystem::path&) {
    config.transport.shared_memory.enabled = true;
    config.transport.shared_memory.transport_optimization.pool_size = 4u << 20;
  }});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->at_b.get_peer().value().is_shm);
  EXPECT_TRUE(c->at_a.get_peer().value().is_shm);
  // The threshold itself: a payload of exactly that size is large.
  const std::size_t size = config::LargeMessageTransportOpt{}.message_size_threshold;
  const std::vector<std::uint8_t> first = transport_test::incompressible_bytes(size, 1);
  ASSERT_TRUE(send(c->at_b, transport_test::push_with(first, Reliability::Reliable, kBlock)));
  ASSERT_TRUE(c->a_handler->wait_messages(1));
  EXPECT_EQ(transport_test::push_payload(c->a_handler->messages()[0]), first);
  EXPECT_FALSE(payload_in_shared_memory(c->a_handler->messages()[0]))
      << "the provider is made on first need: the first payload goes as bytes";
  // The provider is made on a blocking thread; once it is ready, payloads go as references.
  bool referenced = false;
  for (std::uint32_t n = 2; n < 200 && !referenced; ++n) {
    const std::vector<std::uint8_t> later = transport_test::incompressible_bytes(size, n);
    ASSERT_TRUE(send(c->at_b, transport_test::push_with(later, Reliability::Reliable, kBlock)));
    ASSERT_TRUE(c->a_handler->wait_messages(n));
    const message::NetworkMessage got = c->a_handler->messages().back();
    EXPECT_EQ(transport_test::push_payload(got), later);
    referenced = payload_in_shared_memory(got);
    if (!referenced) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(referenced) << "no payload crossed as a reference";
}

TEST_P(TwoNodes, ClosingTheManagerClosesEveryTransportAndFreesEveryListener) {
  const auto c = connect();
  ASSERT_TRUE(c);
  // A second peer, and a second listener of the kind.
  const QResult<transport_test::ManagerNode*> third = c->pair->add_node(Side::Opener);
  ASSERT_TRUE(third.has_value()) << third.error();
  const QResult<TransportUnicast> at_third = c->pair->open_from(**third);
  ASSERT_TRUE(at_third.has_value()) << at_third.error();
  ASSERT_TRUE((*third)->wait_transport(c->pair->a().qid()).has_value());
  const auto third_handler = transport_test::recording_handler(*at_third);
  ASSERT_NE(third_handler, nullptr);
  ASSERT_TRUE(c->pair->a().wait_transport((*third)->qid()).has_value());
  const QResult<protocol::Locator> second =
      c->pair->listen(GetParam().second_listen.empty() ? GetParam().pair.listen_endpoint : GetParam().second_listen);
  ASSERT_TRUE(second.has_value()) << second.error();
  const std::vector<protocol::Locator> listened = c->pair->a().manager.get_locators();
  ASSERT_EQ(listened.size(), 2u);
  const QResult<transport_test::ManagerNode*> other = c->pair->add_node(Side::Listener);
  ASSERT_TRUE(other.has_value()) << other.error();
  const transport::TransportManager& again = (*other)->manager;
  // While A listens, its places are taken.
  for (const protocol::Locator& locator : listened) {
    EXPECT_FALSE(transport_test::block_on_net(again.add_listener(locator.to_endpoint())).has_value()) << locator.as_str();
  }

  const ReceiveTrace trace;
  transport_test::block_on_net(c->pair->a().manager.close());
  // Both peers are told at once (plain UDP has no way but A's Close to tell them before their
  // lease ends) and read A's Close.
  ASSERT_TRUE(c->b_handler->wait_closed(kTold));
  ASSERT_TRUE(third_handler->wait_closed(kTold));
  EXPECT_TRUE(eventually([&] { return trace.count(kGenericClose) >= 2; })) << trace.count(kGenericClose);
  EXPECT_EQ(c->a_handler->closed_count(), 1);
  EXPECT_TRUE(c->pair->a().transports().empty());
  EXPECT_TRUE(c->pair->a().manager.get_locators().empty());
  EXPECT_TRUE(eventually([&] { return c->pair->b().transports().empty() && (*third)->transports().empty(); }));
  for (const protocol::Locator& locator : listened) {
    const QResult<protocol::Locator> listening =
        transport_test::block_on_net(again.add_listener(locator.to_endpoint()));
    EXPECT_TRUE(listening.has_value()) << locator.as_str() << ": " << listening.error();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->a_handler->closed_count(), 1);
  EXPECT_EQ(c->b_handler->closed_count(), 1);
  EXPECT_EQ(third_handler->closed_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TwoNodes, ::testing::ValuesIn(kRows), row_name);

// The rows of these kinds.
std::vector<KindRow> rows_named(std::initializer_list<std::string_view> names) {
  std::vector<KindRow> out;
  for (const KindRow& row : kRows) {
    if (std::find(names.begin(), names.end(), row.pair.name) != names.end()) out.push_back(row);
  }
  return out;
}

// A node restarted at once on the endpoint it listened on listens there again: its manager's
// close returns only once the listener's socket is closed, a QUIC listener's after the
// closing periods of the connections it had.
using Restart = TwoNodes;

TEST_P(Restart, ListeningAgainOnTheSamePortRightAfterClose) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const auto c = connect();
    ASSERT_TRUE(c);
    const std::vector<protocol::Locator> listened = c->pair->a().manager.get_locators();
    ASSERT_EQ(listened.size(), 1u);
    transport_test::block_on_net(c->pair->a().manager.close());
    const QResult<transport_test::ManagerNode*> restarted = c->pair->add_node(Side::Listener);
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    const QResult<protocol::Locator> again =
        transport_test::block_on_net((*restarted)->manager.add_listener(listened[0].to_endpoint()));
    ASSERT_TRUE(again.has_value()) << listened[0].as_str() << ": " << again.error();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Restart, ::testing::ValuesIn(rows_named({"QuicMultistream", "QuicDatagrams"})),
                         row_name);

// A UDP listener hands each accepted link over through a one-slot hand-off: a peer's link
// left unread would hold up every other peer.
using UdpListener = TwoNodes;

TEST_P(UdpListener, SecondPeerCompletesItsHandshakeWhileTheFirstStreams) {
  const auto c = connect();
  ASSERT_TRUE(c);
  std::atomic<bool> stop = false;
  std::thread streaming([&] {
    for (std::uint32_t i = 0; !stop; ++i) {
      (void)send(c->at_b, transport_test::push_with(numbered(Priority::Data, i, 512), reliability()));
      std::this_thread::sleep_for(100us);
    }
  });
  ASSERT_TRUE(eventually([&] { return c->a_handler->messages().size() >= 100; }));
  const QResult<transport_test::ManagerNode*> third = c->pair->add_node(Side::Opener);
  ASSERT_TRUE(third.has_value()) << third.error();
  const QResult<TransportUnicast> opened = c->pair->open_from(**third);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE((*third)->wait_transport(c->pair->a().qid()).has_value());
  EXPECT_TRUE(c->pair->a().wait_transport((*third)->qid()).has_value());
  // The first transport kept streaming all along.
  const std::size_t before = c->a_handler->messages().size();
  EXPECT_TRUE(eventually([&] { return c->a_handler->messages().size() >= before + 100; }));
  stop = true;
  streaming.join();
  EXPECT_EQ(c->pair->a().transports().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UdpListener, ::testing::ValuesIn(rows_named({"Udp", "ReliableUdp"})), row_name);

// A listener with a user/password dictionary: the right password opens, a wrong one is
// refused, whatever carries the handshake.
using Password = TwoNodes;

TEST_P(Password, RightPasswordOpensAndWrongOneIsRefused) {
  struct Case {
    std::string password;
    bool opens;
  };
  for (const Case& test : {Case{"correct horse", true}, Case{"battery staple", false}}) {
    SCOPED_TRACE(test.password);
    const auto pair = make_pair({.configure = [&](config::Config& config, Side side, const std::filesystem::path& dir) {
      if (side == Side::Listener) {
        const auto dictionary = dir / "dictionary";
        std::ofstream(dictionary) << "robot:correct horse\n";
        config.transport.auth.usrpwd.dictionary_file = dictionary.string();
      } else {
        config.transport.auth.usrpwd.user = "robot";
        config.transport.auth.usrpwd.password = config::SecretString(test.password);
      }
    }});
    ASSERT_NE(pair, nullptr);
    const QResult<TransportUnicast> opened = pair->open();
    ASSERT_EQ(opened.has_value(), test.opens) << (opened ? "opened" : opened.error().message());
    if (test.opens) {
      EXPECT_TRUE(pair->a().wait_transport(pair->b().qid()).has_value());
    } else {
      EXPECT_NE(opened.error().message().find("Received a close message"), std::string::npos) << opened.error();
      EXPECT_TRUE(opened.error().is<transport::RefusedByPeer>());
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(pair->a().transports().empty());
      EXPECT_TRUE(pair->a().events->peers().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Password, ::testing::ValuesIn(rows_named({"Tcp", "Ws"})), row_name);

TEST(TwoNodesThroughARelay, CompressionCarriesACompressibleMessageInFarFewerBytes) {
  constexpr std::size_t kSize = 1u << 20;
  // Text that repeats: what LZ4 shortens well.
  std::vector<std::uint8_t> text;
  for (std::uint32_t i = 0; text.size() < kSize; ++i) {
    const std::string line = fmt::format("robot/arm/joint{}/angle=12.5;", i % 8);
    text.insert(text.end(), line.begin(), line.end());
  }
  text.resize(kSize);
  for (const bool compression : {false, true}) {
    SCOPED_TRACE(compression ? "compression on both sides" : "compression off");
    QResult<std::unique_ptr<ManagerPair>> pair = ManagerPair::create(
        kRows[0].pair, {.configure = [&](config::Config& config, Side, const std::filesystem::path&) {
                          config.transport.unicast.compression.enabled = compression;
                        },
                        .relay = true});
    ASSERT_TRUE(pair.has_value()) << pair.error();
    const auto connected = (*pair)->connect();
    ASSERT_TRUE(connected.has_value()) << connected.error();
    const auto receiver = transport_test::recording_handler(connected->second);
    ASSERT_NE(receiver, nullptr);
    transport_test::TcpRelay& relay = *(*pair)->relay();
    const std::size_t before = relay.forwarded(transport_test::TcpRelay::Direction::ToTarget);
    ASSERT_TRUE(send(connected->first, transport_test::push_with(text, Reliability::Reliable, kBlock)));
    ASSERT_TRUE(receiver->wait_messages(1));
    EXPECT_TRUE(transport_test::push_payload(receiver->messages()[0]) == text) << "the message arrived altered";
    const std::size_t crossed = relay.forwarded(transport_test::TcpRelay::Direction::ToTarget) - before;
    if (compression) {
      EXPECT_LT(crossed, kSize / 10);
    } else {
      EXPECT_GT(crossed, kSize);
    }
  }
}

}  // namespace qurel::transport_scenarios
