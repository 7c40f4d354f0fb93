// The low-latency transport over real loopback sockets: its framing on streams and datagrams,
// messages both ways, the fixed-rate keep-alive and the lease, the ways it ends, its one link,
// and bad input from the peer.
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>
#include <qurel/transport_test/writer_probe_link.hpp>

#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/link_test/memory_link.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>
#include <qurel/links/udp/link_manager_unicast_udp.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/task/race.hpp>
#include <qurel/transport/internal/common/low_latency_framing.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <thread>

namespace {

using namespace qurel;
using namespace qurel::transport;
using namespace std::chrono_literals;
using transport_test::WriterProbeLink;
using message::Close;
using message::KeepAlive;
using message::TransportMessageLowLatency;
using protocol::Reliability;
using transport_test::block_on_net;
using transport_test::LowlatencyPair;
using transport_test::RecordingPeerHandler;
using transport_test::TransportPairOptions;

// The bytes of `msg` as this transport writes them.
std::vector<std::uint8_t> ll_frame(const message::TransportMessageLowLatencyRef& msg, bool streamed = true) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(frame_low_latency(out, msg, streamed).has_value());
  return out;
}
std::vector<std::uint8_t> ll_frame_push(const message::NetworkMessage& msg, bool streamed = true) {
  return ll_frame(message::TransportMessageLowLatencyRef{message::NetworkMessageRef(msg)}, streamed);
}

// One framed message read off the raw end of a stream: its 4 length bytes and its body.
asio::awaitable<QResult<std::vector<std::uint8_t>>> read_raw_frame(links::LinkUnicast link) {
  std::vector<std::uint8_t> frame(kLowLatencyLenBytes);
  const std::span<std::uint8_t> prefix(frame);
  QResult<void> got = co_await link->read_exact(prefix, kNoPriority);
  if (!got) co_return std::unexpected(got.error());
  const std::size_t len = frame[0] | (frame[1] << 8) | (frame[2] << 16) | (static_cast<std::size_t>(frame[3]) << 24);
  frame.resize(kLowLatencyLenBytes + len);
  const std::span<std::uint8_t> body = std::span<std::uint8_t>(frame).subspan(kLowLatencyLenBytes);
  got = co_await link->read_exact(body, kNoPriority);
  if (!got) co_return std::unexpected(got.error());
  co_return frame;
}

TransportMessageLowLatency decode_ll_message(std::span<const std::uint8_t> bytes) {
  buffers::QSlice slice = buffers::QSlice::copy_of(bytes);
  buffers::QSliceReader reader(slice);
  auto msg = codec::read_low_latency(reader);
  EXPECT_TRUE(msg.has_value());
  EXPECT_FALSE(reader.can_read());
  return msg ? *msg : TransportMessageLowLatency{};
}

bool is_keep_alive(const TransportMessageLowLatency& m) { return std::holds_alternative<KeepAlive>(m.body); }

// The payload of a Push read off the wire; empty for anything else.
std::vector<std::uint8_t> wire_payload(const TransportMessageLowLatency& m) {
  const auto* network = std::get_if<message::NetworkMessage>(&m.body);
  return network ? transport_test::push_payload(*network) : std::vector<std::uint8_t>{};
}

bool left_the_table(const TransportManagerRef& manager, const protocol::QurelIdProto& qid) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (block_on_net(manager.table->get_transport_unicast(qid)).has_value()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One low-latency transport whose peer is a raw link the test reads and writes.
struct LoneTransport {
  TransportManagerRef manager;
  std::shared_ptr<TransportUnicastLowlatency> t;
  std::shared_ptr<RecordingPeerHandler> handler;
  links::LinkUnicast peer;

  // Whether the transport left its manager's table (which it does after `closed`) within 5 s.
  bool left_table() const { return left_the_table(manager, t->get_qid()); }
};

class LowlatencyTest : public ::testing::Test {
 protected:
  LowlatencyTest() {
    auto [tcp_sender, tcp_receiver] = links::make_new_link_channel();
    tcp_ = std::make_shared<links::LinkManagerUnicastTcp>(std::move(tcp_sender));
    tcp_accepted_.emplace(std::move(tcp_receiver));
    auto [udp_sender, udp_receiver] = links::make_new_link_channel();
    udp_ = std::make_shared<links::LinkManagerUnicastUdp>(std::move(udp_sender));
    udp_accepted_.emplace(std::move(udp_receiver));
  }
  ~LowlatencyTest() override {
    for (auto& s : singles_) {
      block_on_net(s.t->delete_transport());
      (void)s.manager.tasks->terminate_all(10'000ms);
    }
    for (const auto& endpoint : rt_.block_on(tcp_->get_listeners())) (void)rt_.block_on(tcp_->del_listener(endpoint));
    for (const auto& endpoint : rt_.block_on(udp_->get_listeners())) (void)rt_.block_on(udp_->del_listener(endpoint));
    log::reload_filter_from_env();
  }

  std::pair<links::LinkUnicast, links::LinkUnicast> tcp_pair() {
    const auto at = rt_.block_on(tcp_->new_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value())).value();
    links::LinkUnicast dialed = rt_.block_on(tcp_->new_link(at.to_endpoint())).value();
    return {dialed, rt_.block_on(tcp_accepted_->recv()).value()};
  }
  // A UDP link pair: the listener hands out its link on the first datagram, which the
  // accepted end reads here so that both start clean.
  std::pair<links::LinkUnicast, links::LinkUnicast> udp_pair() {
    const auto at = rt_.block_on(udp_->new_listener(protocol::EndPoint::from_str("udp/127.0.0.1:0").value())).value();
    links::LinkUnicast dialed = rt_.block_on(udp_->new_link(at.to_endpoint())).value();
    const std::vector<std::uint8_t> hello{1, 2, 3};
    EXPECT_TRUE(rt_.block_on(dialed->write_all(hello, kNoPriority)).has_value());
    links::LinkUnicast accepted = rt_.block_on(udp_accepted_->recv()).value();
    EXPECT_EQ(read_datagram(accepted), hello);
    return {dialed, accepted};
  }

  // Both ends' batch settings, as a handshake agrees them.
  static TransportLinkUnicastConfig link_config(const links::LinkUnicast& a, const links::LinkUnicast& b,
                                                std::uint16_t mtu = 65535) {
    TransportLinkUnicastConfig config;
    config.batch = {.mtu = std::min({mtu, a->get_mtu(), b->get_mtu()}), .is_streamed = a->is_streamed(),
                    .is_compression = false};
    return config;
  }
  std::unique_ptr<LowlatencyPair> pair(std::pair<links::LinkUnicast, links::LinkUnicast> links,
                                       TransportPairOptions options = {}) {
    options.a_link = link_config(links.first, links.second);
    options.b_link = options.a_link;
    return LowlatencyPair::make(links.first, links.second, options);
  }

  static std::shared_ptr<TransportUnicastLowlatency> make_transport(const TransportManagerRef& manager) {
    auto config = transport_test::config_for(transport_test::id("c3"), true, 0);
    config.is_lowlatency = true;
    auto t = TransportUnicastLowlatency::make(manager, config, std::nullopt);
    block_on_net([](TransportManagerRef m, std::shared_ptr<TransportUnicastInner> t) -> asio::awaitable<void> {
      auto table = co_await m.table->lock();
      table->transports.insert_or_assign(t->get_qid(), t);
    }(manager, t));
    return t;
  }
  static AddLinkResult add(const std::shared_ptr<TransportUnicastLowlatency>& t, TransportLinkUnicast link,
                           std::optional<TransportLinkUnicast> second = std::nullopt,
                           std::chrono::milliseconds peer_lease = 10s) {
    LinkUnicastWithOpenAck with_ack{std::move(link), std::move(second), std::nullopt};
    return block_on_net(t->add_link(std::move(with_ack), 0, peer_lease));
  }
  // A transport over the first link of `links` (started), the test holding the second.
  LoneTransport& single(std::pair<links::LinkUnicast, links::LinkUnicast> links, TransportManagerConfig config = {},
                 std::chrono::milliseconds peer_lease = 10s, bool with_callback = true, std::uint16_t mtu = 65535) {
    auto manager = transport_test::make_manager(std::move(config));
    LoneTransport s{manager, make_transport(manager), nullptr, links.second};
    if (with_callback) {
      s.handler = std::make_shared<RecordingPeerHandler>();
      s.t->set_callback(s.handler);
    }
    auto added = add(s.t, TransportLinkUnicast::create(links.first, link_config(links.first, links.second, mtu)),
                     std::nullopt, peer_lease);
    EXPECT_TRUE(added.has_value());
    added->start_tx();
    added->start_rx();
    added->guard.reset();
    singles_.push_back(std::move(s));
    return singles_.back();
  }

  std::optional<TransportMessageLowLatency> read_frame(const links::LinkUnicast& link, std::chrono::milliseconds limit = 5s) {
    auto frame = rt_.block_on(task::within(read_raw_frame(link), limit));
    if (!frame || !*frame) return std::nullopt;
    return decode_ll_message(std::span<const std::uint8_t>(**frame).subspan(kLowLatencyLenBytes));
  }
  // Every message until the transport closes the stream (keep-alives left out).
  std::vector<TransportMessageLowLatency> read_until_end(const links::LinkUnicast& link) {
    std::vector<TransportMessageLowLatency> out;
    while (auto m = read_frame(link)) {
      if (!is_keep_alive(*m)) out.push_back(std::move(*m));
    }
    return out;
  }
  std::vector<std::uint8_t> read_datagram(const links::LinkUnicast& link) {
    std::vector<std::uint8_t> buffer(65536);
    auto n = rt_.block_on(task::within(link->read(buffer, kNoPriority), 5000ms));
    if (!n || !*n) return {};
    buffer.resize(**n);
    return buffer;
  }
  void write_raw(const links::LinkUnicast& link, std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(rt_.block_on(link->write_all(bytes, kNoPriority)).has_value());
  }

  link_test::TestRuntime rt_{2};
  std::shared_ptr<links::LinkManagerUnicastTcp> tcp_;
  std::optional<links::NewLinkReceiver> tcp_accepted_;
  std::shared_ptr<links::LinkManagerUnicastUdp> udp_;
  std::optional<links::NewLinkReceiver> udp_accepted_;
  std::deque<LoneTransport> singles_;
};

const Close kGenericClose{message::close_reason::kGeneric, false};

// A Declare whose encoding is exactly `len` bytes (its key made to measure).
message::NetworkMessage declare_of_len(std::size_t len) {
  for (std::size_t key = 1; key < 32; ++key) {
    message::NetworkMessage m{message::Declare{std::nullopt, message::QoSType::declare(), std::nullopt, {},
                                               message::DeclareSubscriber{1, message::WireExpr::from_key(std::string(key, 'k'))}},
                              Reliability::Reliable};
    if (ll_frame_push(m, false).size() == len) return m;
  }
  ADD_FAILURE() << "no Declare of " << len << " bytes";
  return {};
}

TEST_F(LowlatencyTest, EachMessageIsItsLengthThenItsBytesOnAStreamAndOneDatagramOtherwise) {
  auto& s = single(tcp_pair());
  auto& d = single(udp_pair());
  struct Row {
    const char* name;
    message::NetworkMessage msg;
    std::vector<std::uint8_t> prefix;
  };
  const auto long_push = transport_test::push(700);
  const std::size_t long_len = ll_frame_push(long_push, false).size();
  ASSERT_GT(long_len, 255U);
  const std::vector<Row> rows{
      {"ten bytes", declare_of_len(10), {0x0A, 0x00, 0x00, 0x00}},
      {"a length over two bytes", long_push,
       {static_cast<std::uint8_t>(long_len), static_cast<std::uint8_t>(long_len >> 8), 0x00, 0x00}},
  };
  for (auto row : rows) {
    const std::vector<std::uint8_t> encoded = ll_frame_push(row.msg, false);
    std::vector<std::uint8_t> expected = row.prefix;
    expected.insert(expected.end(), encoded.begin(), encoded.end());
    ASSERT_EQ(s.t->schedule(row.msg), true) << row.name;
    auto frame = rt_.block_on(task::within(read_raw_frame(s.peer), 5000ms));
    ASSERT_TRUE(frame && *frame) << row.name;
    EXPECT_EQ(**frame, expected) << row.name;
    // One datagram, the message alone.
    ASSERT_EQ(d.t->schedule(row.msg), true) << row.name;
    EXPECT_EQ(read_datagram(d.peer), encoded) << row.name;
  }
}

// Keeps a copy of each payload and nothing of the received bytes, so the transport's receive
// buffer is free again as soon as a message was handled.
class PayloadCopies final : public TransportPeerEventHandler {
 public:
  QResult<void> handle_message(message::NetworkMessage msg) override {
    std::lock_guard lock(mutex_);
    payloads_.push_back(transport_test::push_payload(msg));
    changed_.notify_all();
    return {};
  }
  void new_link(const links::Link&) override {}
  void del_link(const links::Link&) override {}
  void closed() override {}

  std::vector<std::vector<std::uint8_t>> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return payloads_.size() >= n; });
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> payloads_;
};

TEST_F(LowlatencyTest, MessagesCutOrJoinedAnyWayOnAStreamArriveWholeAndInOrder) {
  constexpr std::uint16_t kMtu = 1024;
  std::optional<message::NetworkMessage> longest;  // exactly the batch size
  for (std::size_t n = 900; n < kMtu && !longest; ++n) {
    auto m = transport_test::push(n, Reliability::Reliable, message::QoSType::default_qos(), 3);
    if (ll_frame_push(m, false).size() == kMtu) longest = m;
  }
  ASSERT_TRUE(longest.has_value());
  const std::vector<message::NetworkMessage> msgs{
      transport_test::push(8, Reliability::Reliable, message::QoSType::default_qos(), 1),
      transport_test::push(300, Reliability::Reliable, message::QoSType::default_qos(), 2), *longest,
      transport_test::push(8, Reliability::Reliable, message::QoSType::default_qos(), 4)};
  std::vector<std::uint8_t> stream;
  std::vector<std::size_t> starts;
  for (const auto& m : msgs) {
    starts.push_back(stream.size());
    const auto frame = ll_frame_push(m);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_GT(stream.size(), kMtu + kLowLatencyLenBytes);  // more than one buffer's worth
  // Where the writes end (each write is one read on the memory link).
  struct Row {
    const char* name;
    std::vector<std::size_t> cuts;
  };
  std::vector<Row> rows{{"one write", {}}, {"cut twice inside each length", {}}, {"cut after each length", {}},
                        {"every 7 bytes", {}}};
  for (const std::size_t start : starts) {
    rows[1].cuts.insert(rows[1].cuts.end(), {start + 1, start + 3});
    rows[2].cuts.push_back(start + kLowLatencyLenBytes);
  }
  for (std::size_t at = 7; at < stream.size(); at += 7) rows[3].cuts.push_back(at);
  for (const auto& row : rows) {
    // A handler that keeps the messages holds their receive buffer; one that copies frees it.
    for (const bool keeps : {true, false}) {
      auto [ours, theirs] = link_test::MemoryLink::pair();
      auto& s = single({links::LinkUnicast::single(ours), links::LinkUnicast::single(theirs)}, {}, 10s, keeps, kMtu);
      auto copies = std::make_shared<PayloadCopies>();
      if (!keeps) s.t->set_callback(copies);
      std::size_t from = 0;
      std::vector<std::size_t> cuts = row.cuts;
      cuts.push_back(stream.size());
      for (const std::size_t to : cuts) {
        write_raw(s.peer, std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                                    stream.begin() + static_cast<std::ptrdiff_t>(to)));
        from = to;
      }
      std::vector<std::vector<std::uint8_t>> got;
      if (keeps) {
        ASSERT_TRUE(s.handler->wait_messages(msgs.size())) << row.name;
        for (const auto& m : s.handler->messages()) got.push_back(transport_test::push_payload(m));
      } else {
        got = copies->wait(msgs.size());
      }
      ASSERT_EQ(got.size(), msgs.size()) << row.name << " keeps " << keeps;
      for (std::size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(got[i], transport_test::push_payload(msgs[i])) << row.name << " keeps " << keeps << " #" << i;
      }
      EXPECT_EQ(s.handler ? s.handler->closed_count() : 0, 0) << row.name;
    }
  }
}

TEST_F(LowlatencyTest, ABurstThatArrivesInOnePieceIsReadInOneRead) {
  auto [ours, theirs] = link_test::MemoryLink::pair();
  auto& s = single({links::LinkUnicast::single(ours), links::LinkUnicast::single(theirs)});
  std::vector<std::uint8_t> burst;
  constexpr std::uint8_t kCount = 32;
  for (std::uint8_t i = 0; i < kCount; ++i) {
    const auto frame = ll_frame_push(transport_test::push(8, Reliability::Reliable, message::QoSType::default_qos(), i));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  write_raw(s.peer, burst);
  ASSERT_TRUE(s.handler->wait_messages(kCount));
  for (std::uint8_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(transport_test::push_payload(s.handler->messages()[i]), std::vector<std::uint8_t>(8, i));
  }
  // The read that took the burst, and the one now waiting for more.
  EXPECT_LE(ours->reads(), 2U);
}

TEST_F(LowlatencyTest, MessagesAndDeclaresFlowBothWaysOverTcpAndUdp) {
  for (bool udp : {false, true}) {
    auto p = pair(udp ? udp_pair() : tcp_pair());
    message::NetworkMessage declare{
        message::Declare{std::nullopt, message::QoSType::declare(), std::nullopt, {},
                         message::DeclareSubscriber{7, message::WireExpr::from_key("demo/**")}},
        Reliability::Reliable};
    ASSERT_EQ(p->a->schedule(declare), true);
    for (std::uint8_t i = 0; i < 3; ++i) {
      auto m = transport_test::push(100, Reliability::Reliable, message::QoSType::default_qos(), i);
      ASSERT_EQ(p->a->schedule(m), true);
    }
    auto back = transport_test::push(1000, Reliability::Reliable, message::QoSType::default_qos(), 9);
    ASSERT_EQ(p->b->schedule(back), true);
    ASSERT_TRUE(p->b_handler->wait_messages(4)) << udp;
    ASSERT_TRUE(p->a_handler->wait_messages(1)) << udp;
    const auto got = p->b_handler->messages();
    EXPECT_EQ(got[0], declare);
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(transport_test::push_payload(got[1 + i]), std::vector<std::uint8_t>(100, i));
    EXPECT_EQ(transport_test::push_payload(p->a_handler->messages()[0]), std::vector<std::uint8_t>(1000, 9));
  }
}

TEST_F(LowlatencyTest, KeepAlivesGoOutAtAFixedRateWhateverTheTrafficAndHoldTheLease) {
  TransportManagerConfig config;
  config.unicast.lease = 400ms;  // a keep-alive every 100 ms
  const auto start = std::chrono::steady_clock::now();
  auto& s = single(tcp_pair(), config);
  // Data every 10 ms would postpone an inactivity-driven keep-alive forever.
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    while (!stop) {
      auto m = transport_test::push(8);
      EXPECT_EQ(s.t->schedule(m), true);
      std::this_thread::sleep_for(10ms);
    }
  });
  int keep_alives = 0;
  int pushes = 0;
  bool read_failed = false;
  // Until six keep-alives came amid the traffic: on a loaded machine the set-up alone may take
  // most of a second, so no fixed window is waited.
  while ((keep_alives < 6 || pushes <= 10) && std::chrono::steady_clock::now() - start < 30s) {
    auto m = read_frame(s.peer);
    if (!m) {
      read_failed = true;
      break;
    }
    if (is_keep_alive(*m)) ++keep_alives;
    else ++pushes;
  }
  stop = true;
  traffic.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(read_failed);
  EXPECT_GT(pushes, 10);
  EXPECT_GE(keep_alives, 6);
  EXPECT_LE(keep_alives, elapsed / 100ms + 1);

  // Two transports whose keep-alives alone carry them over a lease and a half. A keep-alive
  // every 100 ms holds a lease of 3 s through any pause of their threads shorter than 2.9 s;
  // a loaded machine reaches the 225 ms a lease of 300 ms tolerated.
  TransportPairOptions options;
  options.config.unicast.lease = 3s;
  options.config.unicast.keep_alive = 30;
  auto p = pair(tcp_pair(), options);
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(p->a_handler->closed_count(), 0);
  EXPECT_EQ(p->b_handler->closed_count(), 0);
  EXPECT_TRUE(p->a_handler->messages().empty());
}

TEST_F(LowlatencyTest, ASilentPeerExpiresTheLeaseAndReceivesTwoGenericCloses) {
  log::set_filter("debug");
  log::CaptureSink sink;
  const auto start = std::chrono::steady_clock::now();
  auto& s = single(tcp_pair(), {}, 300ms);
  ASSERT_TRUE(s.handler->wait_closed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(read_until_end(s.peer), (std::vector<TransportMessageLowLatency>{{kGenericClose}, {kGenericClose}}));
  EXPECT_TRUE(sink.contains(": expired after 300 milliseconds"));
  EXPECT_TRUE(sink.contains("<on rx exit> finalizing transport with peer: c3"));
  EXPECT_EQ(s.handler->closed_count(), 1);
  EXPECT_TRUE(s.left_table());
}

TEST_F(LowlatencyTest, AReceivedCloseGetsOneCloseBackAndDeletesTheTransport) {
  auto& s = single(tcp_pair());
  write_raw(s.peer, ll_frame(message::TransportMessageLowLatencyRef{Close{message::close_reason::kExpired, false}}));
  EXPECT_EQ(read_until_end(s.peer), (std::vector<TransportMessageLowLatency>{{kGenericClose}}));
  ASSERT_TRUE(s.handler->wait_closed());
  EXPECT_EQ(s.handler->closed_count(), 1);
  EXPECT_TRUE(s.left_table());
}

TEST_F(LowlatencyTest, CloseSendsFramedClosesAndThePeerDeletesItsTransport) {
  // On the wire: the caller's reason, then GENERIC from the deletion, both 4-byte framed.
  log::set_filter("debug");
  log::CaptureSink sink;
  auto& s = single(tcp_pair());
  ASSERT_TRUE(block_on_net(s.t->close(message::close_reason::kExpired)).has_value());
  EXPECT_EQ(read_until_end(s.peer),
            (std::vector<TransportMessageLowLatency>{{Close{message::close_reason::kExpired, false}}, {kGenericClose}}));
  EXPECT_EQ(s.handler->closed_count(), 1);
  // Both tasks ended by cancellation: no second finalize.
  EXPECT_TRUE(sink.contains("Rx task finished with result Ok(())"));
  EXPECT_TRUE(sink.contains("Keepalive task finished with result Ok(())"));
  EXPECT_FALSE(sink.contains("finalizing transport with peer"));
  EXPECT_TRUE(s.left_table());
  auto after = transport_test::push(4);
  EXPECT_FALSE(s.t->schedule(after).has_value());  // the link is closed

  auto p = pair(tcp_pair());
  ASSERT_TRUE(block_on_net(p->a->close(message::close_reason::kGeneric)).has_value());
  EXPECT_EQ(p->a_handler->closed_count(), 1);
  ASSERT_TRUE(p->b_handler->wait_closed());
  EXPECT_TRUE(left_the_table(p->b_manager, p->b->get_qid()));
  std::this_thread::sleep_for(100ms);  // the second Close must not tell the handler again
  EXPECT_EQ(p->b_handler->closed_count(), 1);
}

TEST_F(LowlatencyTest, CloseWithoutALinkStillDeletes) {
  auto manager = transport_test::make_manager();
  auto t = make_transport(manager);
  auto handler = std::make_shared<RecordingPeerHandler>();
  t->set_callback(handler);
  EXPECT_TRUE(t->get_links().empty());
  DebugFields fields;
  t->add_debug_fields(fields);
  EXPECT_TRUE(fields.empty());
  ASSERT_TRUE(block_on_net(t->close(message::close_reason::kGeneric)).has_value());
  EXPECT_EQ(handler->closed_count(), 1);
  EXPECT_FALSE(block_on_net(manager.table->get_transport_unicast(t->get_qid())).has_value());
  auto refused = add(t, TransportLinkUnicast::create(transport_test::memory_link(), {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.message(), "Transport with peer c3 is closed");
  (void)manager.tasks->terminate_all(10'000ms);
}

TEST_F(LowlatencyTest, KeepAliveWithoutALinkFinalizesTheTransport) {
  log::set_filter("debug");
  log::CaptureSink sink;
  auto manager = transport_test::make_manager();
  auto t = make_transport(manager);
  auto handler = std::make_shared<RecordingPeerHandler>();
  t->set_callback(handler);
  t->start_keepalive(20ms);
  ASSERT_TRUE(handler->wait_closed());
  EXPECT_TRUE(sink.contains("Keepalive task finished with result Err(No link"));
  EXPECT_TRUE(sink.contains("<on keepalive exit> finalizing transport with peer: c3"));
  (void)manager.tasks->terminate_all(10'000ms);
}

TEST_F(LowlatencyTest, OnlyOneLinkOfOneReliabilityIsTaken) {
  auto manager = transport_test::make_manager();
  auto t = make_transport(manager);
  TransportLinkUnicastConfig be;
  be.reliability = Reliability::BestEffort;
  auto mixed = add(t, TransportLinkUnicast::create(transport_test::memory_link(), {}),
                   TransportLinkUnicast::create(transport_test::memory_link(false), be));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().error.message(), "Lowlatency transport does not support mixed-reliability links");
  EXPECT_EQ(mixed.error().reason, message::close_reason::kGeneric);
  EXPECT_TRUE(mixed.error().second.has_value());

  auto [ours, peer] = tcp_pair();
  TransportLinkUnicastConfig config = link_config(ours, peer);
  config.reliability = Reliability::Reliable;
  config.priorities = protocol::PriorityRange::make(protocol::Priority::Control, protocol::Priority::Data).value();
  {
    auto added = add(t, TransportLinkUnicast::create(ours, config));
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(**added->guard, TransportStatus::Synced);
    added->start_tx();
    added->start_rx();
  }
  auto second = add(t, TransportLinkUnicast::create(transport_test::memory_link(), {}));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().error.message(), "Lowlatency transport cannot support more than one link!");
  EXPECT_EQ(second.error().reason, message::close_reason::kGeneric);

  EXPECT_EQ(t->get_links(), (std::vector<links::Link>{links::Link::new_unicast(ours, config.priorities, config.reliability)}));
  auto m = transport_test::push(16);
  ASSERT_EQ(t->schedule(m), true);
  auto got = read_frame(peer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(wire_payload(*got), transport_test::push_payload(m));
  block_on_net(t->delete_transport());
  (void)manager.tasks->terminate_all(10'000ms);
}

TEST_F(LowlatencyTest, AnOversizedMessageIsRefusedAndTheTransportGoesOn) {
  auto& s = single(tcp_pair(), {}, 10s, true, 1024);
  auto big = transport_test::push(2000);
  auto refused = s.t->schedule(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("Message of ")) << refused.error().message();
  EXPECT_TRUE(refused.error().message().find("exceeds the batch size of 1024 bytes") != std::string::npos);
  auto small = transport_test::push(16);
  ASSERT_EQ(s.t->schedule(small), true);
  auto got = read_frame(s.peer);  // nothing of the big one went before it
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(wire_payload(*got), transport_test::push_payload(small));
  EXPECT_EQ(s.handler->closed_count(), 0);
}

TEST_F(LowlatencyTest, BadInputFromThePeerEndsTheTransport) {
  log::set_filter("debug");
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string logged;
  };
  const std::vector<Row> rows{
      {"length above the buffer", {0x01, 0x04, 0x00, 0x00},
       "Batch len is invalid. Received 1025 but negotiated max len is 1024."},
      {"undecodable message", {0x02, 0x00, 0x00, 0x00, 0x1F, 0xFF}, ": decoding error"},
  };
  for (const auto& row : rows) {
    log::CaptureSink sink;
    auto& s = single(tcp_pair(), {}, 10s, true, 1024);
    write_raw(s.peer, row.bytes);
    ASSERT_TRUE(s.handler->wait_closed()) << row.name;
    EXPECT_TRUE(sink.contains(row.logged)) << row.name;
    EXPECT_TRUE(sink.contains("<on rx exit> finalizing transport with peer: c3")) << row.name;
  }
}

TEST_F(LowlatencyTest, AMessageBeforeTheCallbackIsDropped) {
  log::set_filter("debug");
  log::CaptureSink sink;
  auto& s = single(tcp_pair(), {}, 10s, false);
  auto early = transport_test::push(8, Reliability::Reliable, message::QoSType::default_qos(), 1);
  write_raw(s.peer, ll_frame_push(early));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!sink.contains("Transport: c3. No callback available, dropping message: ") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(sink.contains("Transport: c3. No callback available, dropping message: "));
  auto handler = std::make_shared<RecordingPeerHandler>();
  s.t->set_callback(handler);
  auto late = transport_test::push(8, Reliability::Reliable, message::QoSType::default_qos(), 2);
  write_raw(s.peer, ll_frame_push(late));
  ASSERT_TRUE(handler->wait_messages(1));
  ASSERT_EQ(handler->messages().size(), 1U);
  EXPECT_EQ(transport_test::push_payload(handler->messages()[0]), std::vector<std::uint8_t>(8, 2));
}

TEST_F(LowlatencyTest, TheCallingThreadWritesAndAFullSocketFinishesThroughTheAwaitedWrite) {
  auto [ours, peer] = tcp_pair();
  auto probe = std::make_shared<WriterProbeLink>(ours, /*priorities=*/false);
  TransportManagerConfig config;
  config.unicast.lease = 200ms;  // keep-alives every 50 ms, to come between parts if they could
  auto& s = single({links::LinkUnicast::single(probe), peer}, config);

  // An idle link: this thread writes the whole message, nothing is awaited.
  auto m = transport_test::push(16);
  ASSERT_EQ(s.t->schedule(m), true);
  EXPECT_EQ(probe->try_writers(), std::vector<std::thread::id>{std::this_thread::get_id()});
  const int awaited_before = probe->awaited_writes();  // keep-alives only
  auto first = read_frame(s.peer);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(wire_payload(*first), transport_test::push_payload(m));

  // Nobody reads: the socket fills, and the parts that do not go at once are awaited.
  constexpr int kMessages = 300;
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto big = transport_test::push(40'000, Reliability::Reliable, message::QoSType::default_qos(),
                                      static_cast<std::uint8_t>(i));
      auto scheduled = s.t->schedule(big);
      EXPECT_TRUE(scheduled.has_value() && *scheduled) << (scheduled ? "" : scheduled.error().message());
    }
  });
  std::this_thread::sleep_for(300ms);
  int next = 0;
  while (next < kMessages) {
    auto got = read_frame(s.peer, 30s);
    ASSERT_TRUE(got.has_value()) << next;
    if (is_keep_alive(*got)) continue;
    ASSERT_EQ(wire_payload(*got), std::vector<std::uint8_t>(40'000, static_cast<std::uint8_t>(next))) << next;
    ++next;
  }
  producer.join();
  EXPECT_GT(probe->awaited_writes() - awaited_before, 10);
}

TEST_F(LowlatencyTest, CloseReturnsWhenThePeerReadsNothing) {
  TransportManagerConfig config;
  config.wait_before_close = 200ms;
  auto& s = single(tcp_pair(), config);
  // The peer never reads: the socket fills and a schedule waits in its write for good.
  std::atomic<int> written{0};
  std::atomic<bool> failed{false};
  std::thread producer([&] {
    while (!failed) {
      auto m = transport_test::push(40'000);
      if (s.t->schedule(m).has_value()) {
        ++written;
      } else {
        failed = true;
      }
    }
  });
  int before = -1;
  while (before != written.load()) {  // until the writes stop going through
    before = written.load();
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(failed.load());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(block_on_net(s.t->close(message::close_reason::kGeneric)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  producer.join();  // the stuck write ended with the link
  EXPECT_TRUE(failed.load());
  EXPECT_EQ(s.handler->closed_count(), 1);
  EXPECT_TRUE(s.left_table());

  // A full socket and no write waiting: the Closes themselves would wait for good.
  auto links = tcp_pair();
  const links::LinkUnicast ours = links.first;
  auto& full = single(links, config);
  const std::vector<std::uint8_t> filler(40'000, 0);
  // Full for good: nothing more goes for 300 ms (the kernel grows its buffers for a while).
  const auto fill_deadline = std::chrono::steady_clock::now() + 20s;
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quiet_since < 300ms) {
    ASSERT_LT(std::chrono::steady_clock::now(), fill_deadline);
    if (ours->try_write(filler, kNoPriority).value_or(0) != 0) {
      quiet_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  const auto second_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(block_on_net(full.t->close(message::close_reason::kGeneric)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - second_start, 5s);
  EXPECT_EQ(full.handler->closed_count(), 1);
}

}  // namespace
