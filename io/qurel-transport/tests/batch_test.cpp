#include <qurel/transport/internal/common/batch.hpp>
#include <qurel/transport/internal/common/low_latency_framing.hpp>
#include <qurel/transport_test/messages.hpp>

#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/codec/transport_codec.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::transport;
using buffers::BBuf;
using buffers::QBuf;
using buffers::QBufReader;
using buffers::QSlice;
using message::FragmentHeader;
using message::FrameHeader;
using message::KeepAlive;
using message::NetworkMessage;
using message::NetworkMessageRef;
using message::TransportMessage;
using protocol::Priority;
using protocol::Reliability;
using transport_test::incompressible_bytes;
using transport_test::push;
using Bytes = std::vector<std::uint8_t>;

constexpr BatchConfig kDatagram{.mtu = 2048, .is_streamed = false, .is_compression = false};
constexpr BatchConfig kStreamed{.mtu = 2048, .is_streamed = true, .is_compression = false};
constexpr BatchConfig kCompressed{.mtu = 2048, .is_streamed = false, .is_compression = true};
constexpr BatchConfig kStreamedCompressed{.mtu = 2048, .is_streamed = true, .is_compression = true};

FrameHeader reliable_header(std::uint32_t sn) { return FrameHeader{Reliability::Reliable, sn, Priority::Data}; }

RxBufferFactory fresh_buffers(std::size_t size) {
  return [size] { return RxBuffer::unpooled(size); };
}

// A fragment of `payload` written into `batch` with the given more flag.
struct FragmentOutcome {
  std::expected<std::size_t, DidntWrite> copied;
  FragmentHeader header;
};
FragmentOutcome write_fragment(WBatch& batch, const Bytes& payload, bool more = true) {
  const QBuf buf = QBuf::copy_of(payload);
  QBufReader reader(buf);
  FragmentHeader header{Reliability::Reliable, more, 0, Priority::Data, false, false};
  auto copied = batch.encode(reader, header);
  return {copied, header};
}

// Each row fills a batch, then does one thing and describes the outcome.
struct EncodeCase {
  const char* name;
  BatchConfig config;
  std::function<void(WBatch&)> prepare;
  std::function<std::string(WBatch&)> act;
  std::string expected;
};

std::string name_of(BatchEncode r) {
  switch (r) {
    case BatchEncode::Ok: return "Ok";
    case BatchEncode::NewFrame: return "NewFrame";
    case BatchEncode::DidntWrite: return "DidntWrite";
  }
  return "?";
}

// The outcome of encoding `msg`, and whether the batch kept every byte when it failed.
std::string encode_and_describe(WBatch& batch, const NetworkMessage& msg) {
  const Bytes before(batch.bytes().begin(), batch.bytes().end());
  const BatchEncode r = batch.encode(NetworkMessageRef(msg));
  const bool unchanged = Bytes(batch.bytes().begin(), batch.bytes().end()) == before;
  if (r == BatchEncode::Ok) return unchanged ? "Ok but nothing written" : "Ok";
  return name_of(r) + (unchanged ? ", unchanged" : ", changed");
}

const std::vector<EncodeCase>& encode_cases() {
  static const std::vector<EncodeCase> cases = {
      {.name = "FreshBatchNeedsAFrame",
       .config = kStreamed,
       .prepare = [](WBatch&) {},
       .act = [](WBatch& b) { return encode_and_describe(b, push(10)); },
       .expected = "NewFrame, unchanged"},
      {.name = "SameReliabilityJoinsTheOpenFrameWithoutHeader",
       .config = kStreamed,
       .prepare = [](WBatch& b) { ASSERT_EQ(b.encode(NetworkMessageRef(push(10)), reliable_header(7)), BatchEncode::Ok); },
       .act =
           [](WBatch& b) {
             const std::size_t before = b.len();
             Bytes alone;
             buffers::VecWriter w(alone);
             (void)codec::write_network_message(w, NetworkMessageRef(push(10)));
             const auto r = b.encode(NetworkMessageRef(push(10)));
             return name_of(r) + (b.len() - before == alone.size() ? " +message only" : " +more") +
                    fmt::format(", sn {}", b.latest_sn(Reliability::Reliable).value_or(0));
           },
       .expected = "Ok +message only, sn 7"},
      {.name = "OtherReliabilityNeedsAFrame",
       .config = kDatagram,
       .prepare = [](WBatch& b) { ASSERT_EQ(b.encode(NetworkMessageRef(push(10)), reliable_header(7)), BatchEncode::Ok); },
       .act = [](WBatch& b) { return encode_and_describe(b, push(10, Reliability::BestEffort)); },
       .expected = "NewFrame, unchanged"},
      {.name = "TransportMessageClosesTheFrame",
       .config = kDatagram,
       .prepare =
           [](WBatch& b) {
             ASSERT_EQ(b.encode(NetworkMessageRef(push(10)), reliable_header(1)), BatchEncode::Ok);
             ASSERT_TRUE(b.encode(TransportMessage{KeepAlive{}}).has_value());
           },
       .act = [](WBatch& b) { return encode_and_describe(b, push(10)); },
       .expected = "NewFrame, unchanged"},
      {.name = "MessageThatDoesNotFitLeavesTheBatchAsItWas",
       .config = kStreamedCompressed,
       .prepare = [](WBatch& b) { ASSERT_EQ(b.encode(NetworkMessageRef(push(1500)), reliable_header(1)), BatchEncode::Ok); },
       .act = [](WBatch& b) { return encode_and_describe(b, push(600)); },
       .expected = "DidntWrite, unchanged"},
      {.name = "FrameHeaderThatDoesNotFitLeavesTheBatchAsItWas",
       .config = kStreamed,
       .prepare = [](WBatch& b) { ASSERT_EQ(b.encode(NetworkMessageRef(push(1500)), reliable_header(1)), BatchEncode::Ok); },
       .act =
           [](WBatch& b) {
             const Bytes before(b.bytes().begin(), b.bytes().end());
             const auto r = b.encode(NetworkMessageRef(push(600, Reliability::BestEffort)),
                                     FrameHeader{Reliability::BestEffort, 2, Priority::Data});
             return name_of(r) + (Bytes(b.bytes().begin(), b.bytes().end()) == before ? ", unchanged" : ", changed");
           },
       .expected = "DidntWrite, unchanged"},
      {.name = "FragmentFittingExactlyIsTheLast",
       .config = kStreamed,
       .prepare = [](WBatch&) {},
       .act =
           [](WBatch& b) {
             // 2048 - 2 (prefix) - 2 (fragment header) bytes are free for the payload.
             auto [copied, header] = write_fragment(b, Bytes(2044, 1));
             return fmt::format("copied {}, more {}, len {}", copied.value_or(0), header.more, b.bytes().size());
           },
       .expected = "copied 2044, more false, len 2048"},
      {.name = "FragmentOneByteLongerKeepsMoreAndFillsTheBatch",
       .config = kStreamed,
       .prepare = [](WBatch&) {},
       .act =
           [](WBatch& b) {
             auto [copied, header] = write_fragment(b, Bytes(2045, 1));
             return fmt::format("copied {}, more {}, len {}", copied.value_or(0), header.more, b.bytes().size());
           },
       .expected = "copied 2044, more true, len 2048"},
      {.name = "NothingFollowsAFragment",
       .config = kStreamed,
       .prepare = [](WBatch& b) { ASSERT_TRUE(write_fragment(b, Bytes(10, 1)).copied.has_value()); },
       .act =
           [](WBatch& b) {
             const auto r = b.encode(NetworkMessageRef(push(10)), reliable_header(2));
             return name_of(r) + (b.encode(TransportMessage{KeepAlive{}}) ? ", keepalive written" : ", keepalive refused");
           },
       .expected = "DidntWrite, keepalive refused"},
      {.name = "FragmentWithNoByteRoomIsRefused",
       .config = BatchConfig{.mtu = 4, .is_streamed = true, .is_compression = false},
       .prepare = [](WBatch&) {},
       .act =
           [](WBatch& b) {
             const auto r = write_fragment(b, Bytes(10, 1)).copied;
             return fmt::format("{}, len {}", r ? "written" : "DidntWrite", b.bytes().size());
           },
       .expected = "DidntWrite, len 2"},
      {.name = "StreamedPrefixCountsTheBytesAfterIt",
       .config = kStreamed,
       .prepare = [](WBatch&) {},
       .act =
           [](WBatch& b) {
             // 2 prefix + 2 fragment header + 96 payload = 100 buffer bytes.
             (void)write_fragment(b, Bytes(96, 1));
             const auto f = b.finalize(nullptr);
             return fmt::format("{} bytes, prefix {:02x} {:02x}, {}", b.bytes().size(), b.bytes()[0], b.bytes()[1],
                                f && *f == Finalize::Batch ? "batch" : "other");
           },
       .expected = "100 bytes, prefix 62 00, batch"},
  };
  return cases;
}

class BatchEncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(BatchEncodeTable, Outcome) {
  WBatch batch = WBatch::create(GetParam().config);
  GetParam().prepare(batch);
  EXPECT_EQ(GetParam().act(batch), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchEncodeTable, ::testing::ValuesIn(encode_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WBatch, NewBatchesStartWithPrefixPlaceholderAndHeader) {
  EXPECT_TRUE(WBatch::create(kDatagram).bytes().empty());
  const WBatch streamed = WBatch::create(kStreamedCompressed);
  EXPECT_EQ(Bytes(streamed.bytes().begin(), streamed.bytes().end()), (Bytes{0x00, 0x00, 0x01}));
  EXPECT_TRUE(streamed.is_empty());
  EXPECT_FALSE(streamed.is_ephemeral());
  EXPECT_TRUE(WBatch::new_ephemeral(kStreamed).is_ephemeral());
}

TEST(WBatch, ClearForgetsFramesAndSequenceNumbers) {
  WBatch batch = WBatch::create(kStreamedCompressed);
  ASSERT_EQ(batch.encode(NetworkMessageRef(push(10)), reliable_header(9)), BatchEncode::Ok);
  ASSERT_TRUE(write_fragment(batch, Bytes(10, 1)).copied.has_value());
  batch.clear();
  EXPECT_EQ(Bytes(batch.bytes().begin(), batch.bytes().end()), (Bytes{0x00, 0x00, 0x01}));
  EXPECT_EQ(batch.latest_sn(Reliability::Reliable), std::nullopt);
  EXPECT_EQ(batch.current_frame(), CurrentFrame::None);
  EXPECT_EQ(batch.encode(NetworkMessageRef(push(10)), reliable_header(10)), BatchEncode::Ok);
}

TEST(SupportBuffer, CapacityIsTenPercentAndTwentyBytesOverTheMtu) {
  EXPECT_EQ(support_buffer_capacity(65535), 72108u);
  EXPECT_EQ(support_buffer_capacity(1000), 1120u);
}

// Compression: the header byte says whether the bytes on the wire are one LZ4 block.
TEST(WBatchFinalize, IncompressiblePayloadGoesOutUncompressedWithHeaderZero) {
  WBatch batch = WBatch::create(kCompressed);
  ASSERT_TRUE(write_fragment(batch, incompressible_bytes(1500)).copied.has_value());
  BBuf support = BBuf::with_capacity(support_buffer_capacity(kCompressed.mtu));
  auto f = batch.finalize(&support);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(*f, Finalize::Batch);
  EXPECT_EQ(batch.bytes()[0], 0x00);
}

TEST(WBatchFinalize, RepetitivePayloadGoesOutCompressedFromTheSupportBuffer) {
  WBatch batch = WBatch::create(kStreamedCompressed);
  ASSERT_TRUE(write_fragment(batch, Bytes(1500, 0)).copied.has_value());
  BBuf support = BBuf::with_capacity(support_buffer_capacity(kStreamedCompressed.mtu));
  auto f = batch.finalize(&support);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(*f, Finalize::Buffer);
  ASSERT_LT(support.len(), batch.bytes().size());
  EXPECT_EQ(support.bytes()[2], 0x01);
  EXPECT_EQ(support.bytes()[0] | (support.bytes()[1] << 8), static_cast<int>(support.len() - 2));

  // The receiver gets the batch's payload back.
  RBatch received(kStreamedCompressed, QSlice::copy_of(support.bytes()));
  ASSERT_TRUE(received.initialize(fresh_buffers(kStreamedCompressed.mtu)).has_value());
  EXPECT_EQ(received.payload().to_vec(), Bytes(batch.bytes().begin() + 3, batch.bytes().end()));
}

TEST(WBatchFinalize, CompressionWithoutSupportBufferIsRefused) {
  WBatch batch = WBatch::create(kCompressed);
  ASSERT_TRUE(write_fragment(batch, Bytes(100, 0)).copied.has_value());
  const Bytes before(batch.bytes().begin(), batch.bytes().end());
  auto f = batch.finalize(nullptr);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "Support buffer not provided");
  EXPECT_EQ(Bytes(batch.bytes().begin(), batch.bytes().end()), before);
}

TEST(WBatchFinalize, SupportBufferTooSmallIsACompressionError) {
  WBatch batch = WBatch::create(kCompressed);
  ASSERT_TRUE(write_fragment(batch, incompressible_bytes(1500)).copied.has_value());
  BBuf support = BBuf::with_capacity(16);
  auto f = batch.finalize(&support);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "Compression error");
}

TEST(WBatchFinalize, AdoptedCompressedBytesAreTheBatchsOwn) {
  WBatch batch = WBatch::create(kStreamedCompressed);
  ASSERT_TRUE(write_fragment(batch, Bytes(1500, 0)).copied.has_value());
  BBuf support = BBuf::with_capacity(support_buffer_capacity(kStreamedCompressed.mtu));
  ASSERT_EQ(batch.finalize(&support).value(), Finalize::Buffer);
  batch.adopt_finalized(support);
  EXPECT_EQ(Bytes(batch.bytes().begin(), batch.bytes().end()), Bytes(support.bytes().begin(), support.bytes().end()));
}

// Reading: every error names what is wrong; nothing is read beyond the received bytes.
TEST(RBatchInitialize, ErrorsForBadBatches) {
  BBuf support = BBuf::with_capacity(support_buffer_capacity(kCompressed.mtu));
  WBatch compressible = WBatch::create(kCompressed);
  ASSERT_TRUE(write_fragment(compressible, Bytes(1500, 0)).copied.has_value());
  ASSERT_EQ(compressible.finalize(&support).value(), Finalize::Buffer);
  const Bytes compressed(support.bytes().begin(), support.bytes().end());
  const Bytes truncated(compressed.begin(), compressed.end() - 4);

  struct Row {
    const char* name;
    BatchConfig config;
    Bytes bytes;
    std::size_t factory_size;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"TruncatedBlock", kCompressed, truncated, kCompressed.mtu, "Decompression error"},
      {"StreamedCompressedLengthZero", kStreamedCompressed, Bytes{0x00, 0x00}, kCompressed.mtu,
       "Invalid batch length"},
      {"DatagramCompressedEmpty", kCompressed, Bytes{}, kCompressed.mtu, "Invalid batch length"},
      {"FactoryBufferSmallerThanABatch", kCompressed, compressed, 100, "Invalid decompression buffer length"},
      {"HeaderByteWithoutBlock", kCompressed, Bytes{0x01}, kCompressed.mtu, "Decompression error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RBatch batch(row.config, QSlice::copy_of(row.bytes));
    auto r = batch.initialize(fresh_buffers(row.factory_size));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.error);
  }
}

TEST(RBatchInitialize, HeaderZeroIsNotDecompressed) {
  // 0x04 is a KeepAlive: the payload is read as it stands.
  RBatch batch(kStreamedCompressed, QSlice::copy_of(Bytes{0x02, 0x00, 0x00, 0x04}));
  int factory_calls = 0;
  ASSERT_TRUE(batch.initialize([&] {
                     ++factory_calls;
                     return RxBuffer::unpooled(2048);
                   })
                  .has_value());
  EXPECT_EQ(factory_calls, 0);
  auto m = batch.decode();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<KeepAlive>(m->body));
  EXPECT_TRUE(batch.is_empty());
}

TEST(RBatchInitialize, DecompressedPayloadSharesOnePooledBufferUntilReleased) {
  RxBufferPool pool(1, kCompressed.mtu);
  BBuf support = BBuf::with_capacity(support_buffer_capacity(kCompressed.mtu));
  WBatch batch = WBatch::create(kCompressed);
  ASSERT_EQ(batch.encode(NetworkMessageRef(push(1000, Reliability::Reliable)), reliable_header(3)), BatchEncode::Ok);
  ASSERT_EQ(batch.finalize(&support).value(), Finalize::Buffer);
  {
    RBatch received(kCompressed, QSlice::copy_of(support.bytes()));
    ASSERT_TRUE(received.initialize(pool.factory()).has_value());
    EXPECT_EQ(pool.available(), 0u);
    auto frame = received.decode();
    ASSERT_TRUE(frame.has_value());
    const auto& f = std::get<message::Frame>(frame->body);
    ASSERT_EQ(f.payload.size(), 1u);
    EXPECT_EQ(transport_test::push_payload(f.payload[0]), Bytes(1000, 0x5A));
  }
  EXPECT_EQ(pool.available(), 1u);
}

// Every kind of batch, written and finalized, reads back as the messages written.
struct BatchKind {
  const char* name;
  BatchConfig config;
  bool compressible;
};

const std::vector<BatchKind>& batch_kinds() {
  static const std::vector<BatchKind> kinds = {
      {"Datagram", kDatagram, true},
      {"Streamed", kStreamed, true},
      {"DatagramCompressed", kCompressed, true},
      {"StreamedCompressed", kStreamedCompressed, true},
      {"CompressionFallsBack", kStreamedCompressed, false},
  };
  return kinds;
}

// A finalized batch of Frames (two reliabilities), a KeepAlive and a last Fragment, and the
// messages it holds.
struct WrittenBatch {
  Bytes wire;
  std::vector<TransportMessage> messages;
};

WrittenBatch write_batch(const BatchKind& kind) {
  WrittenBatch out;
  WBatch batch = WBatch::create(kind.config);
  auto add_fragment = [&](const Bytes& fragment) {
    auto [copied, header] = write_fragment(batch, fragment);
    EXPECT_EQ(copied.value_or(0), fragment.size());
    out.messages.push_back(TransportMessage{
        message::Fragment{Reliability::Reliable, false, 0, Priority::Data, false, false, QSlice::copy_of(fragment)}});
  };
  if (!kind.compressible) {
    // Nothing repeats, so LZ4 cannot shorten it.
    message::Frame frame{Reliability::Reliable, 5, Priority::Data, {transport_test::push_with(incompressible_bytes(1000, 3))}};
    EXPECT_EQ(batch.encode(NetworkMessageRef(frame.payload[0]), frame.header()), BatchEncode::Ok);
    out.messages.push_back(TransportMessage{frame});
    add_fragment(incompressible_bytes(500, 4));
  } else {
    message::Frame reliable{Reliability::Reliable, 5, Priority::Data, {}};
    for (std::uint32_t i = 0; i < 3; ++i) {
      NetworkMessage m = transport_test::push_with(Bytes(40, static_cast<std::uint8_t>(i)));
      const auto r = i == 0 ? batch.encode(NetworkMessageRef(m), reliable.header()) : batch.encode(NetworkMessageRef(m));
      EXPECT_EQ(r, BatchEncode::Ok);
      reliable.payload.push_back(m);
    }
    out.messages.push_back(TransportMessage{reliable});
    message::Frame best_effort{Reliability::BestEffort, 9, Priority::RealTime, {}};
    NetworkMessage be = transport_test::push_with(Bytes(30, 7), Reliability::BestEffort);
    EXPECT_EQ(batch.encode(NetworkMessageRef(be), best_effort.header()), BatchEncode::Ok);
    best_effort.payload.push_back(be);
    out.messages.push_back(TransportMessage{best_effort});
    EXPECT_TRUE(batch.encode(TransportMessage{KeepAlive{}}).has_value());
    out.messages.push_back(TransportMessage{KeepAlive{}});
    add_fragment(Bytes(200, 11));
  }

  BBuf support = BBuf::with_capacity(support_buffer_capacity(kind.config.mtu));
  const auto f = batch.finalize(&support);
  EXPECT_TRUE(f.has_value());
  const auto bytes = f && *f == Finalize::Buffer ? support.bytes() : batch.bytes();
  out.wire.assign(bytes.begin(), bytes.end());
  return out;
}

std::vector<TransportMessage> read_batch(const BatchConfig& config, const Bytes& wire, std::string& error) {
  std::vector<TransportMessage> out;
  RBatch batch(config, QSlice::copy_of(wire));
  auto init = batch.initialize(fresh_buffers(config.mtu));
  if (!init) {
    error = init.error().message();
    return out;
  }
  while (!batch.is_empty()) {
    const std::size_t before = batch.payload().len();
    auto m = batch.decode();
    if (!m) {
      error = "DidntRead";
      EXPECT_EQ(batch.payload().len(), before) << "a failed decode moved the batch";
      break;
    }
    EXPECT_LT(batch.payload().len(), before) << "a decode consumed nothing";
    out.push_back(std::move(*m));
  }
  return out;
}

class BatchRoundTrip : public ::testing::TestWithParam<BatchKind> {};

TEST_P(BatchRoundTrip, ReadsBackWhatWasWritten) {
  const WrittenBatch written = write_batch(GetParam());
  if (GetParam().config.is_compression) {
    EXPECT_EQ(written.wire[GetParam().config.prefix_len()], GetParam().compressible ? 0x01 : 0x00);
  }
  std::string error;
  EXPECT_EQ(read_batch(GetParam().config, written.wire, error), written.messages);
  EXPECT_EQ(error, "");
}

// Mutated batches of every kind: initialize and decode end with an error or with messages,
// never with a read outside the received bytes (the sanitizers watch).
TEST_P(BatchRoundTrip, MutatedBatchesGiveErrorsNotOverReads) {
  const WrittenBatch written = write_batch(GetParam());
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    Bytes wire = written.wire;
    switch (round % 4) {
      case 0: wire.resize(rng() % (wire.size() + 1)); break;
      case 1:
        for (int i = 0; i < 3; ++i) wire[rng() % wire.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 2: wire[rng() % std::min<std::size_t>(wire.size(), 4)] = static_cast<std::uint8_t>(rng()); break;
      default: wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(rng() % wire.size()), static_cast<std::uint8_t>(rng()));
    }
    std::string error;
    (void)read_batch(GetParam().config, wire, error);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BatchRoundTrip, ::testing::ValuesIn(batch_kinds()),
                         [](const auto& info) { return std::string(info.param.name); });

// The low-latency framing.
TEST(LowLatencyFraming, StreamedMessagesFollowTheirLittleEndianLength) {
  const message::TransportMessageLowLatencyRef keepalive{KeepAlive{}};
  Bytes out = {0xAA};
  ASSERT_TRUE(frame_low_latency(out, keepalive, true).has_value());
  EXPECT_EQ(out, (Bytes{0xAA, 0x01, 0x00, 0x00, 0x00, 0x04}));
  Bytes datagram;
  ASSERT_TRUE(frame_low_latency(datagram, keepalive, false).has_value());
  EXPECT_EQ(datagram, Bytes{0x04});

  const NetworkMessage big = push(300);
  Bytes framed;
  ASSERT_TRUE(frame_low_latency(framed, message::TransportMessageLowLatencyRef{NetworkMessageRef(big)}, true).has_value());
  const std::size_t len = framed[0] | (framed[1] << 8) | (framed[2] << 16) | (framed[3] << 24);
  EXPECT_EQ(len, framed.size() - 4);
  QSlice rest = QSlice::copy_of(std::span(framed).subspan(4));
  buffers::QSliceReader r(rest);
  auto back = codec::read_low_latency(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<NetworkMessage>(back->body), big);
}

TEST(LowLatencyFraming, LengthUpToTheBufferIsAccepted) {
  const std::array<std::uint8_t, 4> exact = {0x00, 0x01, 0x00, 0x00};  // 256
  EXPECT_EQ(low_latency_len(exact, 256).value(), 256u);
  auto refused = low_latency_len(exact, 255);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Batch len is invalid. Received 256 but negotiated max len is 255.");
}

}  // namespace
