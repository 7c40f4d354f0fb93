// The QoS, low-latency, compression, patch and region-name extensions, negotiated through the
// in-memory handshake.
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/qos.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/region_name.hpp>
#include <qurel/transport_test/handshake.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qurel;
using message::ExtQ64;
using message::ExtQBuf;
using message::ExtUnit;
using protocol::Reliability;
using transport::establishment::ext::PatchType;
using transport::establishment::ext::qos::State;
using transport_test::HandshakeHooks;
using transport_test::HandshakeSide;
using transport_test::make_side;
using transport_test::run_handshake;

using Setup = std::function<void(HandshakeSide&)>;

Setup endpoint(std::string metadata) {
  return [metadata](HandshakeSide& s) { s.endpoint = "tcp/127.0.0.1:7447?" + metadata; };
}
const Setup kQosOff = [](HandshakeSide& s) { s.is_qos = false; };
const Setup kLowLatency = [](HandshakeSide& s) {
  s.is_qos = false;  // the manager refuses both at once
  s.is_lowlatency = true;
};
const Setup kCompression = [](HandshakeSide& s) { s.is_compression = true; };

std::optional<std::string> range_text(const std::optional<protocol::PriorityRange>& range) {
  if (!range) return std::nullopt;
  return fmt::format("{}", *range);
}

struct Row {
  const char* name;
  Setup opener = nullptr;
  Setup acceptor = nullptr;
  HandshakeHooks hooks = {};
  std::string error = "";  // the failing side's error; empty: both sides agree on what follows
  bool qos = true;
  std::optional<std::string> range = std::nullopt;
  std::optional<Reliability> reliability = std::nullopt;
  bool lowlatency = false;
  bool compression = false;
  PatchType opener_patch = 1;
  PatchType acceptor_patch = 1;
};

TEST(Negotiation, MatrixOfBothSidesSettings) {
  const Row rows[] = {
      {.name = "QoS on both sides, nothing more"},
      {.name = "QoS off on the opener", .opener = kQosOff, .qos = false},
      {.name = "QoS off on the acceptor", .acceptor = kQosOff, .qos = false},
      {.name = "opener range inside the acceptor's is adopted",
       .opener = endpoint("prio=2-5"),
       .acceptor = endpoint("prio=1-7"),
       .range = "2-5"},
      {.name = "opener range wider than the acceptor's",
       .opener = endpoint("prio=1-7"),
       .acceptor = endpoint("prio=2-5"),
       .error = "The PriorityRange received in InitSyn is not a subset of my PriorityRange"},
      {.name = "opener without a range takes the acceptor's", .acceptor = endpoint("prio=3-6"), .range = "3-6"},
      {.name = "acceptor answers wider than asked: the opener keeps its own",
       .opener = endpoint("prio=2-5"),
       .hooks = {.init_ack = [](message::InitAck& m) { m.ext_qos_link = ExtQ64{0x2 | (0 << 3) | (7 << 11)}; }},
       .range = "2-5"},
      {.name = "acceptor answers narrower than asked",
       .opener = endpoint("prio=2-5"),
       .hooks = {.init_ack = [](message::InitAck& m) { m.ext_qos_link = ExtQ64{0x2 | (3 << 3) | (4 << 11)}; }},
       .error = "The PriorityRange received in InitAck is not a superset of my PriorityRange"},
      {.name = "reliability reliable offered, best effort configured by the acceptor",
       .opener = endpoint("rel=1"),
       .acceptor = endpoint("rel=0"),
       .error = "The Reliability received in InitSyn doesn't match my Reliability"},
      {.name = "reliability answered other than asked",
       .opener = endpoint("rel=1"),
       .hooks = {.init_ack = [](message::InitAck& m) { m.ext_qos_link = ExtQ64{0x4}; }},
       .error = "The Reliability received in InitAck doesn't match my Reliability"},
      {.name = "reliability from the acceptor alone, with a range from the opener",
       .opener = endpoint("prio=1-7"),
       .acceptor = endpoint("rel=0"),
       .range = "1-7",
       .reliability = Reliability::BestEffort},
      {.name = "both QoS extensions in InitSyn",
       .hooks = {.init_syn = [](message::InitSyn& m) { m.ext_qos_link = ExtQ64{0x4}; }},
       .error = "Extensions QoS and QoSOptimized cannot both be enabled at once"},
      {.name = "a state number 0 is QoS off",
       .opener = endpoint("rel=1"),
       .hooks = {.init_syn = [](message::InitSyn& m) { m.ext_qos_link = ExtQ64{0}; }},
       .qos = false},
      {.name = "a state number 8 is invalid",
       .opener = endpoint("rel=1"),
       .hooks = {.init_syn = [](message::InitSyn& m) { m.ext_qos_link = ExtQ64{8}; }},
       .error = "invalid QoS"},
      {.name = "low latency on both sides", .opener = kLowLatency, .acceptor = kLowLatency, .qos = false, .lowlatency = true},
      {.name = "low latency on the opener only", .opener = kLowLatency, .acceptor = kQosOff, .qos = false},
      {.name = "low latency on the acceptor only", .opener = kQosOff, .acceptor = kLowLatency, .qos = false},
      {.name = "compression on both sides", .opener = kCompression, .acceptor = kCompression, .compression = true},
      {.name = "compression answered although not offered", .acceptor = kCompression,
       .hooks = {.init_ack = [](message::InitAck& m) { m.ext_compression = ExtUnit{}; }}},
      {.name = "compression on the opener only", .opener = kCompression},
      {.name = "an opener without patch support",
       .hooks = {.init_syn = [](message::InitSyn& m) { m.ext_patch.reset(); }},
       .opener_patch = 0,
       .acceptor_patch = 0},
      {.name = "an opener with a later patch level",
       .hooks = {.init_syn = [](message::InitSyn& m) { m.ext_patch = ExtQ64{3}; }},
       .opener_patch = 1,
       .acceptor_patch = 3},
      {.name = "an acceptor answering patch 2",
       .hooks = {.init_ack = [](message::InitAck& m) { m.ext_patch = ExtQ64{2}; }},
       .error = "Acceptor patch should be lesser or equal to 1, found 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto opener = make_side(1);
    auto acceptor = make_side(2);
    if (row.opener) row.opener(opener);
    if (row.acceptor) row.acceptor(acceptor);
    const auto result = run_handshake(opener, acceptor, row.hooks);
    if (!row.error.empty()) {
      EXPECT_EQ(result.error(), row.error);
      EXPECT_FALSE(result.ok());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    for (const auto* side : {&*result.opener, &*result.acceptor}) {
      EXPECT_EQ(side->is_qos, row.qos);
      EXPECT_EQ(range_text(side->priorities), row.range);
      EXPECT_EQ(side->reliability, row.reliability);
      EXPECT_EQ(side->is_lowlatency, row.lowlatency);
      EXPECT_EQ(side->is_compression, row.compression);
    }
    EXPECT_EQ(result.opener->patch, row.opener_patch);
    EXPECT_EQ(result.acceptor->patch, row.acceptor_patch);
    EXPECT_EQ(result.init_ack->ext_patch.has_value(), row.acceptor_patch != 0);
    if (!row.qos) {
      EXPECT_FALSE(result.init_ack->ext_qos || result.init_ack->ext_qos_link) << "no QoS extension in InitAck";
    }
    if (!row.lowlatency) {
      EXPECT_FALSE(result.init_ack->ext_lowlatency.has_value());
    }
  }
}

TEST(QosStateNumber, KnownNumbersRoundTripAndBadPrioritiesAreRefused) {
  struct Case {
    std::uint64_t number;
    std::optional<std::string> range;
    std::optional<Reliability> reliability;
  };
  const Case cases[] = {{538638, "1-7", Reliability::Reliable},
                        {524292, std::nullopt, Reliability::Reliable},
                        {4, std::nullopt, Reliability::BestEffort},
                        {14338, "0-7", std::nullopt}};
  for (const Case& c : cases) {
    auto state = State::try_from_u64(c.number);
    ASSERT_TRUE(state.has_value()) << c.number;
    EXPECT_TRUE(state->is_qos());
    EXPECT_EQ(range_text(state->priorities()), c.range) << c.number;
    EXPECT_EQ(state->reliability(), c.reliability) << c.number;
    EXPECT_EQ(state->to_u64(), c.number);
  }
  EXPECT_EQ(State::try_from_u64(0)->to_u64(), 0u);
  EXPECT_EQ(State::try_from_u64(1)->to_u64(), 1u);
  EXPECT_EQ(State::try_from_u64(1ull << 40 | 4)->to_u64(), 4u) << "bits above 19 are ignored";

  auto nine_first = State::try_from_u64(0x2 | (9 << 3) | (7 << 11));
  ASSERT_FALSE(nine_first.has_value());
  EXPECT_EQ(nine_first.error().message(), "invalid priority 9, expected a value from 0 (Control) to 7 (Background)");
  EXPECT_FALSE(State::try_from_u64(0x2 | (0 << 3) | (9 << 11)).has_value());
  EXPECT_FALSE(State::try_from_u64(0x2 | (6 << 3) | (2 << 11)).has_value()) << "a range that holds no priority";
  EXPECT_EQ(State::create(true, protocol::EndPoint::from_str("tcp/1.2.3.4:5?rel=2").value()).error().message(),
            "invalid Reliability string, expected `1` or `0` but found 2");
}

ExtQBuf name_ext(std::string_view bytes) {
  return ExtQBuf{buffers::QBuf::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))};
}

TEST(RegionName, PeersLearnEachOthersNamesAndBadNamesFailTheStep) {
  auto opener = make_side(1);
  auto acceptor = make_side(2);
  opener.region_name = protocol::RegionName::from_str("robots").value();
  acceptor.region_name = protocol::RegionName::from_str(std::string(32, 'a')).value();
  auto result = run_handshake(opener, acceptor);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.opener->peer_region_name, acceptor.region_name) << "a 32-byte name is accepted";
  EXPECT_EQ(result.acceptor->peer_region_name, opener.region_name) << "carried across the cookie";

  auto unnamed = make_side(3);
  result = run_handshake(unnamed, acceptor);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result.init_syn->ext_region_name.has_value());
  EXPECT_FALSE(result.acceptor->peer_region_name.has_value());

  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case refused[] = {
      {"empty", "", "region names should be non-empty"},
      {"33 bytes", std::string(33, 'a'), "region names should be at most 32 bytes"},
      {"invalid UTF-8", "eu\xff", "region name is not valid UTF-8"},
  };
  for (const Case& c : refused) {
    result = run_handshake(opener, acceptor,
                           {.init_syn = [&](message::InitSyn& m) { m.ext_region_name = name_ext(c.bytes); }});
    EXPECT_EQ(result.error(), c.error) << c.name;
    result = run_handshake(opener, acceptor,
                           {.init_ack = [&](message::InitAck& m) { m.ext_region_name = name_ext(c.bytes); }});
    EXPECT_EQ(result.opener_error->message(), c.error) << c.name;
  }
}

TEST(RegionName, CookieFormRoundTripsWithLengthZeroForNone) {
  namespace rn = transport::establishment::ext::region_name;
  for (const auto& name : {std::optional<protocol::RegionName>(), std::optional<protocol::RegionName>(protocol::RegionName::from_str("eu").value())}) {
    std::vector<std::uint8_t> bytes;
    buffers::VecWriter w(bytes);
    rn::write_cookie_field(w, rn::StateAccept{name});
    auto slice = buffers::QSlice::from_vec(bytes);
    buffers::QSliceReader r(slice);
    auto read = rn::read_cookie_field(r);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->other, name);
    EXPECT_EQ(r.remaining(), 0u);
  }
  for (const auto& bad : {std::vector<std::uint8_t>{2, 'e', 0xff}, std::vector<std::uint8_t>{3, 'e', 'u'}}) {
    auto slice = buffers::QSlice::from_vec(bad);
    buffers::QSliceReader r(slice);
    auto read = rn::read_cookie_field(r);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "failed to read region name string");
    EXPECT_EQ(r.remaining(), bad.size()) << "a failed read leaves the reader where it was";
  }
}

}  // namespace
