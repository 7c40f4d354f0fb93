#include <qurel/transport/internal/unicast/link.hpp>
#include <qurel/transport_test/messages.hpp>

#include <qurel/link_test/memory_link.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/stream_transfer.hpp>
#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>
#include <qurel/links/tcp/link_unicast_tcp.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::transport;
using link_test::MemoryLink;
using links::LinkUnicast;
using message::NetworkMessage;
using message::NetworkMessageRef;
using message::TransportMessage;
using protocol::Priority;
using protocol::Reliability;
using Bytes = std::vector<std::uint8_t>;

struct LinkPair {
  LinkUnicast a;
  LinkUnicast b;
};

RxBufferFactory counted_buffers(std::size_t size, std::atomic<int>* calls = nullptr) {
  return [size, calls] {
    if (calls != nullptr) ++*calls;
    return RxBuffer::unpooled(size);
  };
}

TransportLinkUnicastConfig config(std::uint16_t mtu, bool streamed, bool compression = false) {
  return TransportLinkUnicastConfig{.direction = TransportLinkUnicastDirection::Outbound,
                                    .batch = BatchConfig{.mtu = mtu, .is_streamed = streamed, .is_compression = compression}};
}

// A batch of two Frames and a KeepAlive, and the messages it holds.
struct FilledBatch {
  WBatch batch;
  std::vector<TransportMessage> messages;
};
FilledBatch multi_frame_batch(const BatchConfig& cfg, std::uint8_t seed) {
  FilledBatch out{WBatch::create(cfg), {}};
  message::Frame reliable{Reliability::Reliable, seed, Priority::Data, {}};
  for (int i = 0; i < 3; ++i) {
    NetworkMessage m = transport_test::push(100, Reliability::Reliable, message::QoSType::default_qos(),
                                            static_cast<std::uint8_t>(seed + i));
    EXPECT_EQ(i == 0 ? out.batch.encode(NetworkMessageRef(m), reliable.header()) : out.batch.encode(NetworkMessageRef(m)),
              BatchEncode::Ok);
    reliable.payload.push_back(m);
  }
  message::Frame be{Reliability::BestEffort, 1, Priority::RealTime, {transport_test::push(50, Reliability::BestEffort)}};
  EXPECT_EQ(out.batch.encode(NetworkMessageRef(be.payload[0]), be.header()), BatchEncode::Ok);
  EXPECT_TRUE(out.batch.encode(TransportMessage{message::KeepAlive{}}).has_value());
  out.messages = {TransportMessage{reliable}, TransportMessage{be}, TransportMessage{message::KeepAlive{}}};
  return out;
}

// `n` such batches, and what each holds.
struct FilledBatches {
  std::vector<WBatch> batches;
  std::vector<std::vector<TransportMessage>> messages;
};
FilledBatches multi_frame_batches(const BatchConfig& cfg, std::uint8_t n) {
  FilledBatches out;
  for (std::uint8_t i = 0; i < n; ++i) {
    FilledBatch filled = multi_frame_batch(cfg, i);
    out.batches.push_back(std::move(filled.batch));
    out.messages.push_back(std::move(filled.messages));
  }
  return out;
}

std::vector<TransportMessage> decode_all(RBatch& batch) {
  std::vector<TransportMessage> out;
  while (!batch.is_empty()) {
    auto m = batch.decode();
    if (!m) {
      ADD_FAILURE() << "undecodable bytes in a received batch";
      break;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

class TransportLinkTest : public ::testing::Test {
 protected:
  TransportLinkTest() {
    auto [sender, receiver] = links::make_new_link_channel();
    manager_ = std::make_shared<links::LinkManagerUnicastTcp>(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~TransportLinkTest() override {
    for (const auto& endpoint : rt_.block_on(manager_->get_listeners())) {
      (void)rt_.block_on(manager_->del_listener(endpoint));
    }
  }

  LinkPair tcp_pair() {
    const auto listened =
        rt_.block_on(manager_->new_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value())).value();
    LinkUnicast dialed = rt_.block_on(manager_->new_link(listened.to_endpoint())).value();
    LinkUnicast accepted = rt_.block_on(receiver_->recv()).value();
    return {dialed, accepted};
  }
  static LinkPair memory_pair(bool streamed, std::uint16_t mtu = 65535) {
    auto [a, b] = MemoryLink::pair({.streamed = streamed, .mtu = mtu});
    return {LinkUnicast::single(a), LinkUnicast::single(b)};
  }
  LinkPair pair_of(const std::string& kind) {
    if (kind == "tcp") return tcp_pair();
    return memory_pair(kind == "memory-stream");
  }
  static MemoryLink& memory(const LinkUnicast& link) { return static_cast<MemoryLink&>(link.primary()); }

  link_test::TestRuntime rt_{4};
  std::shared_ptr<links::LinkManagerUnicastTcp> manager_;
  std::optional<links::NewLinkReceiver> receiver_;
};

TEST_F(TransportLinkTest, BatchMtuIsClampedToTheLinksOnCreateAndReconfigure) {
  const LinkPair pair = memory_pair(true, 1500);
  TransportLinkUnicast link = TransportLinkUnicast::create(pair.a, config(65535, true));
  EXPECT_EQ(link.config().batch.mtu, 1500);
  link.reconfigure(config(8192, true, true));
  EXPECT_EQ(link.config().batch.mtu, 1500);
  EXPECT_TRUE(link.config().batch.is_compression);
  EXPECT_EQ(link.rx().to_string(),
            fmt::format("{}:TransportLinkUnicastConfig {{ direction: Outbound, batch: BatchConfig {{ mtu: 1500, "
                        "is_streamed: true, is_compression: true }}, priorities: None, reliability: None }}",
                        link.to_string()));
}

// A batch of several Frames goes through send_batch and recv_batch whole, on every kind of
// link, compressed or not.
struct RoundTrip {
  const char* kind;
  bool compression;
};

class TransportLinkRoundTrip : public TransportLinkTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(TransportLinkRoundTrip, MultiFrameBatchArrivesWhole) {
  const LinkPair pair = pair_of(GetParam().kind);
  const bool streamed = pair.a->is_streamed();
  const auto cfg = config(8192, streamed, GetParam().compression);
  TransportLinkUnicastTx tx = TransportLinkUnicast::create(pair.a, cfg).tx();
  TransportLinkUnicastRx rx = TransportLinkUnicast::create(pair.b, cfg).rx();
  FilledBatch filled = multi_frame_batch(cfg.batch, 5);
  ASSERT_TRUE(rt_.block_on(tx.send_batch(filled.batch, kNoPriority)).has_value());
  auto received = rt_.block_on(rx.recv_batch(counted_buffers(8192), kNoPriority));
  ASSERT_TRUE(received.has_value()) << received.error();
  EXPECT_EQ(decode_all(*received), filled.messages);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransportLinkRoundTrip,
                         ::testing::Values(RoundTrip{"tcp", false}, RoundTrip{"tcp", true},
                                           RoundTrip{"memory-stream", true}, RoundTrip{"memory-datagram", false},
                                           RoundTrip{"memory-datagram", true}),
                         [](const auto& info) {
                           std::string name = info.param.kind;
                           std::erase(name, '-');
                           return name + (info.param.compression ? "Compressed" : "Plain");
                         });

TEST_F(TransportLinkTest, StreamedLengthIsCheckedAgainstTheBufferBeforeThePayloadIsUsed) {
  const LinkPair pair = tcp_pair();
  TransportLinkUnicastRx rx = TransportLinkUnicast::create(pair.b, config(65535, true)).rx();
  // 65,533 bytes after the prefix: 65,535 in all, exactly the buffer.
  Bytes largest = {0xFD, 0xFF};
  largest.resize(65535, 0x04);  // KeepAlives
  ASSERT_TRUE(rt_.block_on(pair.a->write_all(largest, 0)).has_value());
  auto accepted = rt_.block_on(rx.recv_batch(counted_buffers(65535), kNoPriority));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(accepted->payload().len(), 65533u);

  // 0xFFFF: 65,537 bytes do not fit. The exact read (the handshake's) leaves the payload in
  // the link; the greedy read refuses it the same way.
  const Bytes too_long = {0xFF, 0xFF, 0x04, 0x04};
  ASSERT_TRUE(rt_.block_on(pair.a->write_all(too_long, 0)).has_value());
  TransportLinkUnicastRx exact = TransportLinkUnicast::create(pair.b, config(65535, true)).rx();
  auto refused = rt_.block_on(exact.recv_batch_exact(counted_buffers(65535), kNoPriority));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format("Read error from link: {}. Invalid batch length or buffer size.", pair.b.to_string()));
  Bytes rest(2);
  ASSERT_TRUE(rt_.block_on(pair.b->read_exact(rest, 0)).has_value());
  EXPECT_EQ(rest, (Bytes{0x04, 0x04}));

  ASSERT_TRUE(rt_.block_on(pair.a->write_all(too_long, 0)).has_value());
  auto greedy = rt_.block_on(rx.recv_batch(counted_buffers(65535), kNoPriority));
  ASSERT_FALSE(greedy.has_value());
  EXPECT_EQ(greedy.error().message(), refused.error().message());
}

TEST_F(TransportLinkTest, ReceiveErrorsNameTheLink) {
  const LinkPair pair = memory_pair(true);
  TransportLinkUnicastRx rx = TransportLinkUnicast::create(pair.b, config(2048, true, true)).rx();
  // A compressed batch whose block is garbage.
  ASSERT_TRUE(rt_.block_on(pair.a->write_all(Bytes{0x03, 0x00, 0x01, 0xF0, 0x00}, 0)).has_value());
  auto bad = rt_.block_on(rx.recv_batch(counted_buffers(2048), kNoPriority));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), fmt::format("Read error from link: {}. Decompression error.", pair.b.to_string()));

  TransportLinkUnicastRx ended = TransportLinkUnicast::create(pair.b, config(2048, true)).rx();
  ASSERT_TRUE(rt_.block_on(pair.a->write_all(Bytes{0x05}, 0)).has_value());  // half a prefix
  ASSERT_TRUE(rt_.block_on(pair.a->close()).has_value());
  auto eof = rt_.block_on(ended.recv_batch(counted_buffers(2048), kNoPriority));
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().message(), fmt::format("Read error from link: {}. End of stream.", pair.b.to_string()));
}

TEST_F(TransportLinkTest, DatagramLinkReadsOneDatagramAsOneBatch) {
  const LinkPair pair = memory_pair(false);
  const auto cfg = config(2048, false);
  TransportLinkUnicastTx tx = TransportLinkUnicast::create(pair.a, cfg).tx();
  TransportLinkUnicastRx rx = TransportLinkUnicast::create(pair.b, cfg).rx();
  FilledBatch first = multi_frame_batch(cfg.batch, 1);
  FilledBatch second = multi_frame_batch(cfg.batch, 2);
  ASSERT_TRUE(rt_.block_on(tx.send_batch(first.batch, kNoPriority)).has_value());
  ASSERT_TRUE(rt_.block_on(tx.send_batch(second.batch, kNoPriority)).has_value());
  auto one = rt_.block_on(rx.recv_batch(counted_buffers(2048), kNoPriority));
  auto two = rt_.block_on(rx.recv_batch(counted_buffers(2048), kNoPriority));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(decode_all(*one), first.messages);
  EXPECT_EQ(decode_all(*two), second.messages);
}

TEST_F(TransportLinkTest, SendCountsTheMessageWithoutFramingAndRefusesWhatDoesNotFit) {
  const LinkPair pair = memory_pair(true, 300);
  const TransportLinkUnicast link = TransportLinkUnicast::create(pair.a, config(300, true, true));
  TransportLinkUnicastTx tx = link.tx();
  // A repetitive Fragment compresses, yet its uncompressed length is returned.
  const TransportMessage fragment{message::Fragment{Reliability::Reliable, false, 3, Priority::Data, false, false,
                                                    buffers::QSlice::from_vec(Bytes(200, 0))}};
  auto sent = rt_.block_on(tx.send(fragment, kNoPriority));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(*sent, 202u);  // header byte, sequence number, payload
  const std::size_t writes = memory(pair.a).writes();
  const TransportMessage too_big{message::Fragment{Reliability::Reliable, false, 3, Priority::Data, false, false,
                                                   buffers::QSlice::from_vec(Bytes(400, 0))}};
  auto refused = rt_.block_on(tx.send(too_big, kNoPriority));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), fmt::format("Write error on link: {}", link.to_string()));
  EXPECT_EQ(memory(pair.a).writes(), writes);
}

TEST_F(TransportLinkTest, RecvReturnsTheFirstMessageOfABatch) {
  const LinkPair pair = tcp_pair();
  const auto cfg = config(4096, true);
  TransportLinkUnicastTx tx = TransportLinkUnicast::create(pair.a, cfg).tx();
  WBatch two = WBatch::create(cfg.batch);
  ASSERT_TRUE(two.encode(TransportMessage{message::Close{message::close_reason::kExpired, true}}).has_value());
  ASSERT_TRUE(two.encode(TransportMessage{message::KeepAlive{}}).has_value());
  ASSERT_TRUE(rt_.block_on(tx.send_batch(two, kNoPriority)).has_value());
  auto first = rt_.block_on(TransportLinkUnicast::create(pair.b, cfg).recv());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (TransportMessage{message::Close{message::close_reason::kExpired, true}}));
}

// The handshake reads exactly one batch per message, so the batches the peer sends right
// after it stay in the stream for the read loop.
TEST_F(TransportLinkTest, HandshakeReceiveLeavesTheNextBatchInTheStream) {
  const LinkPair pair = tcp_pair();
  const auto cfg = config(4096, true);
  TransportLinkUnicastTx tx = TransportLinkUnicast::create(pair.a, cfg).tx();
  const TransportMessage ack{message::OpenAck{std::chrono::seconds(10), 7}};
  FilledBatch data = multi_frame_batch(cfg.batch, 9);
  WBatch ack_batch = WBatch::create(cfg.batch);
  ASSERT_TRUE(ack_batch.encode(ack).has_value());
  std::vector<WBatch> both;
  both.push_back(std::move(ack_batch));
  both.push_back(std::move(data.batch));
  ASSERT_TRUE(rt_.block_on(tx.send_batches(both, kNoPriority)).has_value());  // back to back

  const TransportLinkUnicast receiving = TransportLinkUnicast::create(pair.b, cfg);
  auto got = rt_.block_on(receiving.recv());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, ack);
  TransportLinkUnicastRx rx = receiving.rx();
  auto next = rt_.block_on(rx.recv_batch(counted_buffers(4096), kNoPriority));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(decode_all(*next), data.messages);
}

TEST_F(TransportLinkTest, CloseWithAReasonSendsACloseThePeerReads) {
  const LinkPair pair = tcp_pair();
  const auto cfg = config(4096, true);
  ASSERT_TRUE(rt_.block_on(TransportLinkUnicast::create(pair.a, cfg).close(message::close_reason::kMaxLinks)).has_value());
  auto got = rt_.block_on(TransportLinkUnicast::create(pair.b, cfg).recv());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (TransportMessage{message::Close{message::close_reason::kMaxLinks, false}}));
}

TEST_F(TransportLinkTest, CloseAlwaysClosesTheLink) {
  const LinkPair failing = memory_pair(true);
  memory(failing.a).fail_writes(true);
  EXPECT_TRUE(rt_.block_on(TransportLinkUnicast::create(failing.a, config(4096, true)).close(0)).has_value());
  EXPECT_EQ(memory(failing.a).writes(), 1u);  // the Close was tried
  EXPECT_TRUE(memory(failing.a).is_closed());

  const LinkPair quiet = memory_pair(true);
  EXPECT_TRUE(rt_.block_on(TransportLinkUnicast::create(quiet.a, config(4096, true)).close(std::nullopt)).has_value());
  EXPECT_EQ(memory(quiet.a).writes(), 0u);
  EXPECT_TRUE(memory(quiet.a).is_closed());
}

TEST_F(TransportLinkTest, DeferredOpenAckGoesOutUncompressedOrNotAtAll) {
  const LinkPair pair = memory_pair(true);
  const message::OpenAck ack{std::chrono::seconds(10), 42};
  LinkUnicastWithOpenAck accepted{TransportLinkUnicast::create(pair.a, config(4096, true, true)), std::nullopt, ack};
  EXPECT_EQ(accepted.to_string(), fmt::format("{}({})", pair.a.to_string(), ack));
  auto [link, second, maybe] = std::move(accepted).take();
  EXPECT_EQ(maybe.link(), links::Link::new_unicast(pair.a, std::nullopt, std::nullopt));
  ASSERT_TRUE(rt_.block_on(std::move(maybe).send_open_ack()).has_value());
  // The opener reads with its handshake settings: no header byte.
  auto got = rt_.block_on(TransportLinkUnicast::create(pair.b, config(4096, true, false)).recv());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, TransportMessage{ack});
  // The link itself keeps its compression.
  EXPECT_TRUE(link.config().batch.is_compression);

  const std::size_t writes = memory(pair.a).writes();
  ASSERT_TRUE(rt_.block_on(MaybeOpenAck(link.tx(), std::nullopt).send_open_ack()).has_value());
  EXPECT_EQ(memory(pair.a).writes(), writes);
}

// One sendmsg for several batches; one read for several batches on the other side.
std::atomic<int> g_sendmsg_calls{0};
ssize_t counting_sendmsg(int fd, const msghdr* msg, int flags) {
  ++g_sendmsg_calls;
  return ::sendmsg(fd, msg, flags);
}

TEST_F(TransportLinkTest, GatheredWriteAndGreedyReadMoveSeveralBatchesPerCall) {
  const LinkPair pair = tcp_pair();
  const auto cfg = config(4096, true, true);
  TransportLinkUnicastTx tx = TransportLinkUnicast::create(pair.a, cfg).tx();
  FilledBatches filled = multi_frame_batches(cfg.batch, 5);
  const links::StreamSendmsg previous = links::set_stream_sendmsg(counting_sendmsg);
  g_sendmsg_calls = 0;
  const QResult<void> sent = rt_.block_on(tx.send_batches(filled.batches, kNoPriority));
  links::set_stream_sendmsg(previous);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(g_sendmsg_calls.load(), 1);

  // Everything is in the receiving socket now; the first read takes it all.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  TransportLinkUnicastRx rx = TransportLinkUnicast::create(pair.b, cfg).rx();
  std::atomic<int> buffers{0};
  for (const auto& want : filled.messages) {
    auto got = rt_.block_on(rx.recv_batch(counted_buffers(4096, &buffers), kNoPriority));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(decode_all(*got), want);
  }
  // One receive buffer for all five (decompression takes one more per batch).
  EXPECT_EQ(buffers.load(), 1 + 5);
}

// A batch of one Frame that holds `count` pushes of `size` bytes each.
FilledBatch push_batch(const BatchConfig& cfg, std::size_t count, std::size_t size, std::uint8_t seed) {
  FilledBatch out{WBatch::create(cfg), {}};
  message::Frame frame{Reliability::Reliable, seed, Priority::Data, {}};
  for (std::size_t i = 0; i < count; ++i) {
    NetworkMessage m = transport_test::push(size, Reliability::Reliable, message::QoSType::default_qos(),
                                            static_cast<std::uint8_t>(seed + i));
    EXPECT_EQ(i == 0 ? out.batch.encode(NetworkMessageRef(m), frame.header()) : out.batch.encode(NetworkMessageRef(m)),
              BatchEncode::Ok);
    frame.payload.push_back(m);
  }
  out.messages = {TransportMessage{frame}};
  return out;
}

// After a short batch, a long one that no longer fits the rest of the buffer: once nothing
// holds the buffer, the read starts at its front and takes the long batch whole; while the
// short batch is held, its bytes stay as they were and the long one goes to a new buffer.
TEST_F(TransportLinkTest, AReleasedReceiveBufferIsReadIntoFromItsStart) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "short batch held" : "short batch released");
    const LinkPair pair = memory_pair(true, 4096);
    const auto cfg = config(4096, true);
    TransportLinkUnicastTx tx = TransportLinkUnicast::create(pair.a, cfg).tx();
    TransportLinkUnicastRx rx = TransportLinkUnicast::create(pair.b, cfg).rx();
    std::atomic<int> buffers{0};
    const RxBufferFactory factory = counted_buffers(4096, &buffers);

    FilledBatch short_one = multi_frame_batch(cfg.batch, 1);
    ASSERT_TRUE(rt_.block_on(tx.send_batch(short_one.batch, kNoPriority)).has_value());
    std::optional<RBatch> first = rt_.block_on(rx.recv_batch(factory, kNoPriority)).value();
    if (!held) first.reset();

    FilledBatch long_one = push_batch(cfg.batch, 3, 1300, 40);
    ASSERT_GT(long_one.batch.len() + short_one.batch.len(), 4096u);
    const std::size_t reads = memory(pair.b).reads();
    ASSERT_TRUE(rt_.block_on(tx.send_batch(long_one.batch, kNoPriority)).has_value());
    auto second = rt_.block_on(rx.recv_batch(factory, kNoPriority));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(decode_all(*second), long_one.messages);
    EXPECT_EQ(memory(pair.b).reads() - reads, held ? 2u : 1u);
    EXPECT_EQ(buffers.load(), held ? 2 : 1);
    if (held) {
      EXPECT_EQ(decode_all(*first), short_one.messages);
    }
  }
}

// The next sendmsg stops 10 bytes into its second buffer, as a socket with little room would.
std::atomic<bool> g_stop_in_second{false};
ssize_t stopping_sendmsg(int fd, const msghdr* msg, int flags) {
  if (!g_stop_in_second.exchange(false) || msg->msg_iovlen < 2) return ::sendmsg(fd, msg, flags);
  std::array<iovec, 2> iov{msg->msg_iov[0], msg->msg_iov[1]};
  iov[1].iov_len = std::min<std::size_t>(iov[1].iov_len, 10);
  msghdr limited = *msg;
  limited.msg_iov = iov.data();
  limited.msg_iovlen = iov.size();
  return ::sendmsg(fd, &limited, flags);
}

// A gathered try-write that stops inside the second batch: the rest, written from the same
// finalized (here compressed) bytes, completes every batch.
TEST_F(TransportLinkTest, AGatheredTryWriteStoppedMidwayIsCompletedByTheRest) {
  const LinkPair pair = tcp_pair();
  const auto cfg = config(4096, true, true);
  TransportLinkUnicastTx tx = TransportLinkUnicast::create(pair.a, cfg).tx();
  FilledBatches filled = multi_frame_batches(cfg.batch, 4);
  g_stop_in_second = true;
  const links::StreamSendmsg previous = links::set_stream_sendmsg(stopping_sendmsg);
  QResult<std::size_t> written = tx.try_send_batches(filled.batches, kNoPriority);
  links::set_stream_sendmsg(previous);
  ASSERT_TRUE(written.has_value()) << written.error();
  const std::size_t first = filled.batches[0].bytes().size();
  ASSERT_EQ(*written, first + 10);
  ASSERT_GT(filled.batches[1].bytes().size(), 10U);
  ASSERT_TRUE(rt_.block_on(tx.send_finalized_rest(filled.batches, *written, kNoPriority)).has_value());

  TransportLinkUnicastRx rx = TransportLinkUnicast::create(pair.b, cfg).rx();
  for (const auto& want : filled.messages) {
    auto got = rt_.block_on(rx.recv_batch(counted_buffers(4096), kNoPriority));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(decode_all(*got), want);
  }
}

// Links without a gathered write or a try-write (the interface's defaults) still send every
// batch, one write each, and never take bytes without waiting.
TEST_F(TransportLinkTest, LinksWithoutGatheredWritesSendBatchesOneByOne) {
  const LinkPair pair = memory_pair(true);
  const auto cfg = config(4096, true);
  TransportLinkUnicastTx tx = TransportLinkUnicast::create(pair.a, cfg).tx();
  FilledBatches filled = multi_frame_batches(cfg.batch, 3);
  ASSERT_TRUE(rt_.block_on(tx.send_batches(filled.batches, kNoPriority)).has_value());
  EXPECT_EQ(memory(pair.a).writes(), 3u);
  TransportLinkUnicastRx rx = TransportLinkUnicast::create(pair.b, cfg).rx();
  for (const auto& want : filled.messages) {
    auto got = rt_.block_on(rx.recv_batch(counted_buffers(4096), kNoPriority));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(decode_all(*got), want);
  }
  FilledBatch more = multi_frame_batch(cfg.batch, 7);
  EXPECT_EQ(tx.try_send_batch(more.batch, kNoPriority).value(), 0u);
}

TEST_F(TransportLinkTest, TryWriteStopsWhenThePeerStopsReading) {
  const LinkPair pair = tcp_pair();
  const Bytes chunk(64 * 1024, 0x5A);
  const auto cfg = config(4096, true);
  TransportLinkUnicastTx tx = TransportLinkUnicast::create(pair.a, cfg).tx();
  // After its first refusal the connection may still take bytes for a while (the send buffer
  // drains into the peer's window while that grows): fill it again until a batch finds it full.
  std::size_t written = 0;
  bool refused = false;
  for (int round = 0; round < 1000 && !refused; ++round) {
    QResult<std::size_t> n = std::size_t{1};
    for (int i = 0; i < 10000 && n && *n != 0; ++i) {
      n = pair.a->try_write(chunk, 0);
      if (n) written += *n;
    }
    ASSERT_TRUE(n.has_value()) << n.error();
    ASSERT_EQ(*n, 0u);
    FilledBatch filled = multi_frame_batch(cfg.batch, 3);
    auto tried = tx.try_send_batch(filled.batch, kNoPriority);
    ASSERT_TRUE(tried.has_value());
    if (*tried != 0) continue;
    refused = true;
    // A batch that cannot go now stays finalized in its own bytes for the rest of the write.
    EXPECT_EQ(filled.batch.bytes()[0] | (filled.batch.bytes()[1] << 8),
              static_cast<int>(filled.batch.bytes().size() - 2));
  }
  EXPECT_TRUE(refused) << "the connection kept taking bytes the peer never read";
  EXPECT_GT(written, 0u);
}

// Batches read greedily while the writer writes, round after round, through a pool of
// receive buffers that cycle back as the batches are released.
TEST_F(TransportLinkTest, ManyGatheredRoundsThroughPooledBuffers) {
  const LinkPair pair = tcp_pair();
  const TransportLinkUnicastConfig cfg = config(65535, true);
  TransportLinkUnicastTx tx = TransportLinkUnicast::create(pair.a, cfg).tx();
  TransportLinkUnicastRx rx = TransportLinkUnicast::create(pair.b, cfg).rx();
  std::vector<WBatch> batches;
  for (int i = 0; i < 32; ++i) {
    WBatch batch = WBatch::create(BatchConfig{.mtu = 64, .is_streamed = true});
    const buffers::QBuf payload = buffers::QBuf::copy_of(Bytes(64, 0x5A));
    buffers::QBufReader r(payload);
    message::FragmentHeader header{Reliability::Reliable, true, 1, Priority::Data, false, false};
    ASSERT_TRUE(batch.encode(r, header).has_value());
    batches.push_back(std::move(batch));
  }
  RxBufferPool pool(16, 65535);
  const RxBufferFactory factory = pool.factory();
  // The reader runs while the writer writes, as the link's two loops do.
  auto read_round = [&]() -> asio::awaitable<std::string> {
    for (int i = 0; i < 32; ++i) {
      auto got = co_await rx.recv_batch(factory, kNoPriority);
      if (!got) co_return got.error().message();
      if (got->payload().len() != 62u) co_return "a batch changed";
    }
    co_return std::string();
  };
  for (int round = 0; round < 300; ++round) {
    std::promise<std::string> read;
    auto result = read.get_future();
    asio::co_spawn(rt_.executor(), read_round(), [&](std::exception_ptr e, std::string r) {
      if (e) r = "exception";
      read.set_value(r);
    });
    ASSERT_TRUE(rt_.block_on(tx.send_batches(batches, kNoPriority)).has_value());
    ASSERT_EQ(result.get(), "");
  }
}

}  // namespace
