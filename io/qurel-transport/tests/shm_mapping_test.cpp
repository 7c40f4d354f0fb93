#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/config/sections/transport.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/shm/shm_provider.hpp>
#include <qurel/shm/shm_reader.hpp>
#include <qurel/transport/internal/shm/auth_segment.hpp>
#include <qurel/transport/internal/shm/lazy_shm_provider.hpp>
#include <qurel/transport/internal/shm/shm.hpp>
#include <qurel/transport/internal/shm_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>
#include <vector>

namespace qurel::transport {
namespace {

using buffers::QBuf;
using buffers::QSlice;
using buffers::QSliceKind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kThreshold = 3072;

// Polls the provider until its creation has ended; the final lookup.
ProviderLookup settled(LazyShmProvider& lazy) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto lookup = lazy.try_get_provider();
  while (std::holds_alternative<ProviderNotYetAvailable>(lookup) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lookup = lazy.try_get_provider();
  }
  return lookup;
}

Bytes pattern(std::size_t len, std::uint8_t seed) {
  Bytes out(len);
  for (std::size_t i = 0; i < len; ++i) {
    out[i] = static_cast<std::uint8_t>(seed + i * 13);
  }
  return out;
}

message::NetworkMessage push_of(QBuf payload) {
  message::Put put;
  put.payload = std::move(payload);
  message::Push push;
  push.wire_expr = message::WireExpr::from_key("shm/map");
  push.payload = std::move(put);
  return {std::move(push), protocol::Reliability::Reliable};
}

message::Put& put_of(message::NetworkMessage& msg) {
  return std::get<message::Put>(std::get<message::Push>(msg.body).payload);
}

// What a partner receives: the message encoded and decoded as the transports do.
message::NetworkMessage over_the_wire(const message::NetworkMessage& msg) {
  Bytes bytes;
  buffers::VecWriter writer(bytes);
  EXPECT_TRUE(codec::write_network_message(writer, msg));
  QSlice slice = QSlice::from_vec(std::move(bytes));
  buffers::QSliceReader reader(slice);
  auto decoded = codec::read_network_message(reader, protocol::Reliability::Reliable);
  EXPECT_TRUE(decoded);
  return decoded ? std::move(*decoded) : message::NetworkMessage{};
}

class ShmMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lazy_ = std::make_shared<LazyShmProvider>(1024 * 1024, kThreshold);
    auto reader = qurel::shm::ShmReader::over_global_storage();
    ASSERT_TRUE(reader) << reader.error();
    reader_.emplace(std::move(*reader));
  }

  // Starts the lazy provider and waits until it is ready.
  std::shared_ptr<qurel::shm::ShmProvider> Ready() {
    auto lookup = settled(*lazy_);
    auto* provider = std::get_if<std::shared_ptr<qurel::shm::ShmProvider>>(&lookup);
    EXPECT_NE(provider, nullptr);
    return provider != nullptr ? *provider : nullptr;
  }

  const TransportShmConfig posix_partner_{{0}};
  std::shared_ptr<LazyShmProvider> lazy_;
  std::optional<qurel::shm::ShmReader> reader_;
};

TEST_F(ShmMappingTest, TheFirstLargeMessageGoesAsBytesWhileTheProviderIsMadeAndALaterOneAsAReference) {
  auto first = push_of(QBuf::from(QSlice::from_vec(pattern(8192, 1))));
  shm::map_qmsg_to_partner(first, posix_partner_, lazy_.get());
  EXPECT_FALSE(put_of(first).ext_shm);
  EXPECT_EQ(put_of(first).payload.slices()[0].kind(), QSliceKind::Raw);
  ASSERT_NE(Ready(), nullptr);

  auto later = push_of(QBuf::from(QSlice::from_vec(pattern(8192, 1))));
  shm::map_qmsg_to_partner(later, posix_partner_, lazy_.get());
  EXPECT_TRUE(put_of(later).ext_shm);
  const auto& slice = put_of(later).payload.slices()[0];
  EXPECT_EQ(slice.kind(), QSliceKind::ShmPtr);
  ASSERT_NE(slice.buffer()->shm_reference(), nullptr);
  EXPECT_EQ(slice.to_vec(), pattern(8192, 1));

  // Through the codec and back: the partner maps the same bytes, and the marker is cleared.
  auto received = over_the_wire(later);
  EXPECT_EQ(put_of(received).payload.slices()[0].kind(), QSliceKind::ShmPtr);
  auto mapped = shm::map_qmsg_to_shmbuf(received, *reader_);
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_FALSE(put_of(received).ext_shm);
  const auto& got = put_of(received).payload.slices()[0];
  EXPECT_EQ(got.kind(), QSliceKind::Raw);
  EXPECT_EQ(got.to_vec(), pattern(8192, 1));
  EXPECT_NE(got.data(), slice.data());  // the receiver's own mapping
}

TEST_F(ShmMappingTest, OnlySlicesFromTheThresholdOrAlreadyInSharedMemoryBecomeReferences) {
  auto provider = Ready();
  ASSERT_NE(provider, nullptr);
  auto in_shm = provider->alloc(100).wait();
  ASSERT_TRUE(in_shm);
  QBuf payload;
  payload.push(qurel::shm::qslice_from(std::move(*in_shm).freeze()));
  payload.push(QSlice::from_vec(pattern(kThreshold - 1, 2)));
  payload.push(QSlice::from_vec(pattern(kThreshold, 3)));
  payload.push(QSlice::from_vec(pattern(10, 4)));
  const auto original = payload.to_vec();

  struct Case {
    const char* name;
    TransportShmConfig partner;
    std::vector<QSliceKind> kinds;
  };
  using enum QSliceKind;
  for (const auto& c : {Case{"partner with POSIX", TransportShmConfig({0}), {ShmPtr, Raw, ShmPtr, Raw}},
                        // A copy is marked without asking the partner; a buffer it lacks goes as bytes.
                        Case{"partner without POSIX", TransportShmConfig({7}), {Raw, Raw, ShmPtr, Raw}}}) {
    SCOPED_TRACE(c.name);
    auto msg = push_of(payload);
    shm::map_qmsg_to_partner(msg, c.partner, lazy_.get());
    EXPECT_TRUE(put_of(msg).ext_shm);
    std::vector<QSliceKind> kinds;
    for (const auto& slice : put_of(msg).payload.slices()) {
      kinds.push_back(slice.kind());
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(put_of(msg).payload.to_vec(), original);

    auto received = over_the_wire(msg);
    ASSERT_TRUE(shm::map_qmsg_to_shmbuf(received, *reader_));
    EXPECT_EQ(put_of(received).payload.to_vec(), original);
  }

  // Without a provider nothing is copied, and a small message is left alone.
  auto small = push_of(QBuf::from(QSlice::from_vec(pattern(kThreshold, 5))));
  shm::map_qmsg_to_partner(small, posix_partner_, nullptr);
  EXPECT_FALSE(put_of(small).ext_shm);
  EXPECT_EQ(put_of(small).payload.slices()[0].kind(), QSliceKind::Raw);
}

TEST_F(ShmMappingTest, AMulticastGroupGetsEverySliceAsBytes) {
  auto provider = Ready();
  ASSERT_NE(provider, nullptr);
  auto in_shm = provider->alloc(kThreshold).wait();
  ASSERT_TRUE(in_shm);
  QBuf payload;
  payload.push(qurel::shm::qslice_from(std::move(*in_shm).freeze()));
  payload.push(QSlice::from_vec(pattern(4 * kThreshold, 6)));
  auto msg = push_of(payload);
  shm::map_qmsg_to_partner(msg, MulticastTransportShmConfig());
  EXPECT_FALSE(put_of(msg).ext_shm);
  for (const auto& slice : put_of(msg).payload.slices()) {
    EXPECT_EQ(slice.kind(), QSliceKind::Raw);
  }
  EXPECT_EQ(over_the_wire(msg), msg);  // the bytes themselves travel
}

TEST_F(ShmMappingTest, EveryBodyWithAMarkerIsMappedAndOthersAreLeftAlone) {
  ASSERT_NE(Ready(), nullptr);
  const QBuf large = QBuf::from(QSlice::from_vec(pattern(kThreshold, 7)));
  message::Request request;
  request.payload.ext_body = message::QueryBodyType{{}, false, large};
  message::Put put;
  put.payload = large;
  message::Err err;
  err.payload = large;
  message::Response reply_put;
  reply_put.payload = message::Reply{message::kDefaultConsolidation, {}, put};
  message::Response error;
  error.payload = err;
  message::Push del;
  del.payload = message::Del{};
  std::vector<message::NetworkMessage> messages = {{request, protocol::Reliability::Reliable},
                                                   {reply_put, protocol::Reliability::Reliable},
                                                   {error, protocol::Reliability::Reliable},
                                                   {del, protocol::Reliability::Reliable}};
  auto payload_of = [](message::NetworkMessage& msg) -> std::pair<QBuf*, bool*> {
    if (auto* r = std::get_if<message::Request>(&msg.body)) {
      return {&r->payload.ext_body->payload, &r->payload.ext_body->ext_shm};
    }
    if (auto* r = std::get_if<message::Response>(&msg.body)) {
      if (auto* e = std::get_if<message::Err>(&r->payload)) {
        return {&e->payload, &e->ext_shm};
      }
      auto& p = std::get<message::Put>(std::get<message::Reply>(r->payload).payload);
      return {&p.payload, &p.ext_shm};
    }
    return {nullptr, nullptr};
  };
  for (auto& msg : messages) {
    const auto before = msg;
    shm::map_qmsg_to_partner(msg, posix_partner_, lazy_.get());
    auto [payload, marker] = payload_of(msg);
    if (payload == nullptr) {
      EXPECT_EQ(msg, before);
      continue;
    }
    EXPECT_TRUE(*marker);
    EXPECT_EQ(payload->slices()[0].kind(), QSliceKind::ShmPtr);
    auto received = over_the_wire(msg);
    ASSERT_TRUE(shm::map_qmsg_to_shmbuf(received, *reader_));
    auto [got, got_marker] = payload_of(received);
    EXPECT_FALSE(*got_marker);
    EXPECT_EQ(got->to_vec(), large.to_vec());
  }
}

TEST_F(ShmMappingTest, AMessageWithAStaleSecondReferenceFailsWholeAndReleasesTheFirst) {
  auto provider = Ready();
  ASSERT_NE(provider, nullptr);
  auto first = provider->alloc(64).wait();
  auto second = provider->alloc(64).wait();
  ASSERT_TRUE(first && second);
  auto& first_header = first->inner().metadata().owned().header();
  auto& second_header = second->inner().metadata().owned().header();
  QBuf payload;
  payload.push(qurel::shm::qslice_from(std::move(*first).freeze()));
  payload.push(qurel::shm::qslice_from(std::move(*second).freeze()));
  auto msg = push_of(payload);
  shm::map_qmsg_to_partner(msg, posix_partner_, lazy_.get());
  auto received = over_the_wire(msg);
  EXPECT_EQ(first_header.refcount.load(), 2u);
  second_header.watchdog_invalidated.store(true);  // its holders are taken for dead

  auto mapped = shm::map_qmsg_to_shmbuf(received, *reader_);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().message(), "Buffer is invalidated");
  EXPECT_FALSE(put_of(received).ext_shm);
  EXPECT_EQ(put_of(received).payload.slices()[0].kind(), QSliceKind::Raw);  // mapped
  EXPECT_EQ(put_of(received).payload.slices()[1].kind(), QSliceKind::ShmPtr);  // left as it came
  EXPECT_EQ(first_header.refcount.load(), 2u);
  received = {};  // the transport drops the message
  EXPECT_EQ(first_header.refcount.load(), 1u);
}

TEST_F(ShmMappingTest, AReferenceOfLengthZeroDoesNotDecode) {
  message::Put put;
  put.ext_shm = true;
  QSlice reference = QSlice::from_vec({0x00, 0x01, 0x02, 0x03});  // data_len 0
  reference.set_kind(QSliceKind::ShmPtr);
  put.payload = QBuf::from(reference);
  auto msg = push_of({});
  put_of(msg) = put;
  auto received = over_the_wire(msg);
  auto mapped = shm::map_qmsg_to_shmbuf(received, *reader_);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().message(), "DidntRead");
}

TEST(LazyShmProviderTest, APoolOfZeroBytesFailsOnceAndLeavesTheProviderUnavailable) {
  log::CaptureSink log;
  LazyShmProvider lazy(0, kThreshold);
  EXPECT_TRUE(std::holds_alternative<ProviderNotYetAvailable>(lazy.try_get_provider()));
  EXPECT_TRUE(std::holds_alternative<ProviderUnavailable>(settled(lazy)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<ProviderUnavailable>(lazy.try_get_provider()));
  }
  int errors = 0;
  for (const auto& line : log.lines()) {
    if (line.text.starts_with("Error creating lazy ShmProvider: incorrect layout arguments")) {
      EXPECT_EQ(line.level, log::Level::error);
      ++errors;
    }
  }
  EXPECT_EQ(errors, 1);
}

TEST(ShmContextTest, TheConfigurationDecidesTheContextAndTheAuthSegmentListsTheStoragesProtocols) {
  config::ShmConf conf;
  conf.enabled = false;
  auto disabled = ShmContext::create(conf, nullptr);
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_FALSE(disabled->has_value());

  conf.enabled = true;
  auto lazy = ShmContext::create(conf, nullptr);
  ASSERT_TRUE(lazy && lazy->has_value());
  ASSERT_NE((*lazy)->provider(), nullptr);
  EXPECT_EQ((*lazy)->provider()->message_size_threshold(), 3072u);
  auto own = AuthSegment::open((*lazy)->auth().id());
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->protocols(), std::vector<std::uint32_t>{0});

  conf.transport_optimization.enabled = false;
  struct Protocol7 final : qurel::shm::ShmClient {
    std::uint32_t id() const override { return 7; }
    QResult<std::shared_ptr<qurel::shm::ShmSegment>> attach(std::uint32_t) const override {
      return std::unexpected(QERR("no segments"));
    }
  };
  auto clients = qurel::shm::ShmClientSetBuilder::with_default_client_set().with_client(std::make_shared<Protocol7>()).build();
  auto custom = ShmContext::create(conf, clients);
  ASSERT_TRUE(custom && custom->has_value());
  EXPECT_EQ((*custom)->provider(), nullptr);
  EXPECT_EQ((*custom)->reader()->storage(), clients);
  auto listed = AuthSegment::open((*custom)->auth().id());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->protocols(), (std::vector<std::uint32_t>{0, 7}));
}

}  // namespace
}  // namespace qurel::transport
