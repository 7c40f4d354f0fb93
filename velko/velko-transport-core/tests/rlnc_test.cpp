// Repair coding end to end: the coefficient generator and the rate schedule, the body format,
// the decoder's edge cases, and seeded random trials checked against the original packets and
// against ISA-L solving the same received set by matrix inversion.
#include <velko/transport_core/gf256.hpp>
#include <velko/transport_core/internal/gf256_kernels.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <velko/media_wire/big_endian.hpp>

#include <isa-l/erasure_code.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace velko::transport_core;
using Bytes = std::vector<std::byte>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xFF);
  return out;
}

Bytes filled(std::size_t n, int value) { return Bytes(n, static_cast<std::byte>(value)); }

std::vector<int> coefficients_of(std::uint16_t id) {
  std::vector<std::uint8_t> c(8);
  rlnc_coefficients(id, c);
  return {c.begin(), c.end()};
}

TEST(RlncCoefficients, GoldenValues) {
  EXPECT_THAT(coefficients_of(0), ElementsAre(33, 1, 197, 79, 209, 208, 26, 178));
  EXPECT_THAT(coefficients_of(1), ElementsAre(17, 54, 19, 207, 147, 59, 44, 104));
  EXPECT_THAT(coefficients_of(65535), ElementsAre(119, 153, 112, 151, 243, 249, 248, 203));
  // A shorter count is a prefix of a longer one: encoder and decoder agree for any window.
  std::vector<std::uint8_t> three(3);
  rlnc_coefficients(1, three);
  EXPECT_THAT(three, ElementsAre(17, 54, 19));
}

TEST(RlncCoefficients, NeverZero) {
  std::vector<std::uint8_t> c(32);
  for (int id = 0; id < 65536; ++id) {
    rlnc_coefficients(static_cast<std::uint16_t>(id), c);
    ASSERT_EQ(std::ranges::count(c, 0), 0) << id;
  }
}

// How many repairs follow each of `packets` source packets at `rate`.
std::vector<std::size_t> schedule(float rate, int packets) {
  auto encoder = SlidingWindowEncoder::create(4, rate);
  std::vector<std::size_t> out;
  for (int i = 0; i < packets; ++i) out.push_back(encoder.add_packet(static_cast<std::uint64_t>(i), bytes({i})).repairs.size());
  return out;
}

TEST(SlidingWindowEncoder, RepairSchedule) {
  // Single precision: 0.3, 0.6, 0.90000004, 1.2 -> one repair, 0.20000005 left, ...
  EXPECT_THAT(schedule(0.3f, 14), ElementsAre(0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1));
  EXPECT_THAT(schedule(2.5f, 6), ElementsAre(2, 3, 2, 3, 2, 3));
  EXPECT_THAT(schedule(0.0f, 5), ElementsAre(0, 0, 0, 0, 0));
  EXPECT_THAT(schedule(-1.0f, 3), ElementsAre(0, 0, 0));
  EXPECT_THAT(schedule(std::numeric_limits<float>::quiet_NaN(), 3), ElementsAre(0, 0, 0));
}

TEST(SlidingWindowEncoder, WindowIsClampedAndResizeKeepsTheNewest) {
  EXPECT_EQ(SlidingWindowEncoder::create(0, 1).window(), 1u);
  EXPECT_EQ(SlidingWindowEncoder::create(33, 1).window(), 32u);

  auto encoder = SlidingWindowEncoder::create(8, 0);
  for (std::uint64_t s = 1; s <= 6; ++s) encoder.add_packet(s, bytes({1}));
  encoder.resize_window(3);
  EXPECT_EQ(encoder.count(), 3u);
  encoder.repair_rate = 1;
  auto added = encoder.add_packet(7, bytes({1}));
  EXPECT_EQ(added.base, 5u);  // 5, 6, 7
  EXPECT_EQ(added.count, 3);
  encoder.resize_window(0);
  EXPECT_EQ(encoder.window(), 1u);
  EXPECT_EQ(encoder.add_packet(8, bytes({1})).base, 8u);
}

TEST(RlncRepairBody, GoldenBytesOfATwoPacketWindow) {
  auto encoder = SlidingWindowEncoder::create(2, 0);
  EXPECT_THAT(encoder.add_packet(10, bytes({0x01, 0x02, 0x03})).repairs, IsEmpty());
  encoder.repair_rate = 1;
  auto added = encoder.add_packet(11, bytes({0x10}));
  EXPECT_EQ(added.base, 10u);
  EXPECT_EQ(added.count, 2);
  ASSERT_EQ(added.repairs.size(), 1u);
  // id 0, coefficients 33 and 1: 33*[1 2 3] ^ [0x10 0 0] = [0x31 0x42 0x63].
  EXPECT_EQ(added.repairs[0], bytes({0, 0,                            // repair id
                                     0, 0, 0, 0, 0, 0, 0, 10,         // base
                                     2,                               // n
                                     0, 0, 0, 3,                      // l
                                     0, 0, 0, 3, 0, 0, 0, 1,          // lengths
                                     33, 1,                           // coefficients
                                     0x31, 0x42, 0x63}));             // payload

  auto parsed = parse_rlnc_repair(added.repairs[0]);
  ASSERT_TRUE(parsed);
  EXPECT_THAT(parsed->repair_ids, ElementsAre(0));
  EXPECT_EQ(parsed->base, 10u);
  EXPECT_THAT(parsed->coefficients, ElementsAre(33, 1));
  EXPECT_THAT(parsed->lengths, ElementsAre(3u, 1u));
  EXPECT_EQ(parsed->payload, bytes({0x31, 0x42, 0x63}));
}

// The encoder as its rules read, one repair at a time over the whole window with the portable
// kernel: the oracle of the table below.
class PlainEncoder {
 public:
  PlainEncoder(std::size_t window, float rate) : rate(rate), size_(std::clamp<std::size_t>(window, 1, 32)) {}
  void resize(std::size_t window) {
    size_ = std::clamp<std::size_t>(window, 1, 32);
    while (window_.size() > size_) window_.pop_front();
  }
  AddedPacket add(std::uint64_t sequence, const Bytes& packet) {
    if (!window_.empty() && (window_.back().first == std::numeric_limits<std::uint64_t>::max() ||
                             sequence != window_.back().first + 1)) {
      window_.clear();
    }
    largest_ = std::max(largest_, static_cast<std::uint32_t>(packet.size()));
    if (window_.size() == size_) window_.pop_front();
    window_.emplace_back(sequence, packet);
    const float owed = rate + accumulator_;
    const std::uint32_t due = std::isnan(owed) || owed <= 0 ? 0 : static_cast<std::uint32_t>(owed);
    accumulator_ = owed - static_cast<float>(due);
    AddedPacket out{.base = window_.front().first, .count = static_cast<std::uint8_t>(window_.size()), .repairs = {}};
    for (std::uint32_t r = 0; r < due; ++r) out.repairs.push_back(body(next_id_++));
    return out;
  }
  float rate;

 private:
  Bytes body(std::uint16_t id) const {
    const std::size_t n = window_.size();
    std::vector<std::uint8_t> coefficients(n);
    rlnc_coefficients(id, coefficients);
    Bytes out(15 + 5 * n);
    velko::media_wire::write_be(std::span(out), id);
    velko::media_wire::write_be(std::span(out).subspan(2), window_.front().first);
    out[10] = static_cast<std::byte>(n);
    velko::media_wire::write_be(std::span(out).subspan(11), largest_);
    Bytes payload(largest_, std::byte{0});
    for (std::size_t i = 0; i < n; ++i) {
      velko::media_wire::write_be(std::span(out).subspan(15 + 4 * i), static_cast<std::uint32_t>(window_[i].second.size()));
      out[15 + 4 * n + i] = static_cast<std::byte>(coefficients[i]);
      gf256::internal::mul_add_portable(payload, window_[i].second, coefficients[i]);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }

  std::size_t size_;
  std::deque<std::pair<std::uint64_t, Bytes>> window_;
  float accumulator_ = 0;
  std::uint16_t next_id_ = 0;
  std::uint32_t largest_ = 0;
};

// Every body the encoder emits, byte for byte, against the plain encoder, for windows 1 to 32:
// repairs accumulated as sources arrive, repairs computed from the window after the plan
// changed (rate, window, a gap in the sequences), more repairs than accumulate at once, and
// slots that grow while repairs accumulate.
TEST(SlidingWindowEncoder, RepairsEqualThePlainDotProducts) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    float rate;
    std::uint64_t first = 1000;
    int packets = 80;
    int change_rate_every = 0;  // to one of rates below, in turn
    int resize_every = 0;       // to a seeded window in 0..33
    int gap_every = 0;          // a sequence skipped
    bool growing = false;       // lengths that grow packet by packet (else a mix of 0..1400)
    bool reuse = false;         // the overload that reuses one AddedPacket
  };
  const Case cases[] = {
      {.name = "rate 0.25", .rate = 0.25f},
      {.name = "rate 0.5, reused buffers", .rate = 0.5f, .reuse = true},
      {.name = "rate 1.5: several per packet", .rate = 1.5f},
      {.name = "rate 3: more than accumulate at once", .rate = 3.0f, .packets = 60},
      {.name = "rate changes", .rate = 0.25f, .change_rate_every = 7, .reuse = true},
      {.name = "window resizes", .rate = 0.5f, .resize_every = 9},
      {.name = "sequence gaps", .rate = 0.3f, .gap_every = 11},
      {.name = "past the last sequence", .rate = 1.0f, .first = max - 40, .gap_every = 13},
      {.name = "slots grow while repairs accumulate", .rate = 0.4f, .growing = true},
  };
  const float rates[] = {0.5f, 0.0f, 1.25f, 0.1f, 0.75f};
  for (std::size_t window = 1; window <= 32; ++window) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", window " << window);
      std::mt19937_64 rng(window * 100 + static_cast<std::uint64_t>(c.packets));
      auto ours = SlidingWindowEncoder::create(window, c.rate);
      PlainEncoder plain(window, c.rate);
      AddedPacket reused;
      std::uint64_t sequence = c.first;
      for (int i = 1; i <= c.packets; ++i) {
        if (c.change_rate_every != 0 && i % c.change_rate_every == 0) {
          ours.repair_rate = plain.rate = rates[(i / c.change_rate_every) % std::size(rates)];
        }
        if (c.resize_every != 0 && i % c.resize_every == 0) {
          const std::size_t size = rng() % 34;
          ours.resize_window(size);
          plain.resize(size);
        }
        if (c.gap_every != 0 && i % c.gap_every == 0) ++sequence;
        const std::size_t length = c.growing ? 20 * static_cast<std::size_t>(i) : rng() % 4 == 0 ? rng() % 70 : rng() % 1401;
        const Bytes packet = random_bytes(rng, length);
        const AddedPacket expected = plain.add(sequence, packet);
        if (c.reuse) {
          ours.add_packet(sequence, packet, reused);
        } else {
          reused = ours.add_packet(sequence, packet);
        }
        ASSERT_EQ(reused.base, expected.base) << "packet " << i;
        ASSERT_EQ(reused.count, expected.count) << "packet " << i;
        ASSERT_EQ(reused.repairs, expected.repairs) << "packet " << i;
        ++sequence;
      }
    }
  }
}

// A rate from outside may be any f32. One that owes more than 32 repairs for a packet (1e30,
// infinity) gives 32, a window's most unknowns, and leaves no backlog: the bodies are those of
// rate 32, which owes exactly 32 and carries nothing, also after the rate goes back to 0.25.
// Not-a-number and minus infinity give none and leave nothing behind, as rate 0 does.
TEST(SlidingWindowEncoder, OutsizedAndNonFiniteRatesGiveBoundedRepairsAndNoBacklog) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float rate;
    float same_as;  // the rate whose bodies it gives
  };
  const Case cases[] = {
      {.name = "1e30", .rate = 1e30f, .same_as = 32},
      {.name = "infinity", .rate = inf, .same_as = 32},
      {.name = "40", .rate = 40, .same_as = 32},
      {.name = "not a number", .rate = std::numeric_limits<float>::quiet_NaN(), .same_as = 0},
      {.name = "minus infinity", .rate = -inf, .same_as = 0},
  };
  for (const std::size_t window : {1, 8, 32}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", window " << window);
      std::mt19937_64 rng(window);
      auto ours = SlidingWindowEncoder::create(window, c.rate);
      PlainEncoder plain(window, c.same_as);
      AddedPacket added;
      for (std::uint64_t sequence = 1; sequence <= 50; ++sequence) {
        if (sequence == 41) ours.repair_rate = plain.rate = 0.25f;
        const Bytes packet = random_bytes(rng, rng() % 300);
        const AddedPacket expected = plain.add(sequence, packet);
        ours.add_packet(sequence, packet, added);
        ASSERT_LE(added.repairs.size(), 32u) << "packet " << sequence;
        ASSERT_EQ(added.repairs, expected.repairs) << "packet " << sequence;
      }
    }
  }
}

// `n`, the count of repaired packets, is one byte on the wire.
Bytes repair_body(std::uint64_t base, std::uint8_t n, std::uint32_t l, std::size_t payload_present) {
  // Made at its whole size: the 15-byte head zeroed, then the entries and payload as ones.
  Bytes out(15 + 5 * std::size_t{n} + payload_present, std::byte{1});
  std::fill_n(out.begin(), 15, std::byte{0});
  velko::media_wire::write_be(std::span(out).subspan(2), base);
  out[10] = static_cast<std::byte>(n);
  velko::media_wire::write_be(std::span(out).subspan(11), l);
  return out;
}

TEST(RlncRepairBody, ParserRejectsMalformedBodies) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    Bytes body;
    bool parses;
  };
  const Case cases[] = {
      {"14 bytes", Bytes(14, std::byte{1}), false},
      {"n = 0", repair_body(5, 0, 0, 0), false},
      {"n = 33", repair_body(5, 33, 0, 0), false},
      {"l beyond the bytes present", repair_body(5, 2, 10, 9), false},
      {"l of 4 GiB", repair_body(5, 2, 0xFFFFFFFF, 9), false},
      {"last position past 2^64 - 1", repair_body(max - 1, 3, 4, 4), false},
      {"last position at 2^64 - 1", repair_body(max - 2, 3, 4, 4), true},
      {"extra bytes after the payload", repair_body(5, 2, 4, 9), true},
      {"n = 32", repair_body(5, 32, 0, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parse_rlnc_repair(c.body);
    ASSERT_EQ(e.has_value(), c.parses);
    if (e) {
      EXPECT_EQ(e->payload.size(), c.body[14] == std::byte{4} ? 4u : 0u);
    }
  }
}

// A sender and what it emitted, kept to feed a decoder in any order.
class Stream {
 public:
  Stream(std::size_t window, float rate) : encoder_(SlidingWindowEncoder::create(window, rate)) {}
  SlidingWindowEncoder& encoder() { return encoder_; }
  // Sends a source; returns the indices of the repairs that followed it.
  std::vector<std::size_t> send(std::uint64_t sequence, Bytes packet) {
    auto added = encoder_.add_packet(sequence, packet);
    sources_[sequence] = std::move(packet);
    std::vector<std::size_t> indices;
    for (auto& body : added.repairs) {
      indices.push_back(repairs_.size());
      repairs_.push_back(*parse_rlnc_repair(body));
    }
    return indices;
  }
  const Bytes& source(std::uint64_t sequence) const { return sources_.at(sequence); }
  const Equation& repair(std::size_t index) const { return repairs_.at(index); }
  std::size_t repair_count() const { return repairs_.size(); }

 private:
  SlidingWindowEncoder encoder_;
  std::map<std::uint64_t, Bytes> sources_;
  std::vector<Equation> repairs_;
};

TEST(SlidingWindowDecoder, WindowOfOneRecoversEveryPacketFromItsRepair) {
  Stream stream(1, 1.0f);
  auto decoder = SlidingWindowDecoder::create(128, 500);
  for (std::uint64_t s = 100; s < 110; ++s) {
    auto repairs = stream.send(s, filled(10 + s % 3, static_cast<int>(s)));
    ASSERT_EQ(repairs.size(), 1u);
    ASSERT_EQ(stream.repair(repairs[0]).coefficients.size(), 1u);
    auto recovered = decoder.add_repair(stream.repair(repairs[0]));  // the source itself is lost
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].first, s);
    EXPECT_EQ(recovered[0].second, stream.source(s));
  }
}

TEST(SlidingWindowDecoder, RepairsCarryTheLargestLengthAndRecoveriesTheirOwn) {
  Stream stream(4, 0);
  stream.send(1, filled(1200, 7));
  stream.encoder().repair_rate = 1;
  std::vector<std::size_t> repairs;
  for (std::uint64_t s = 2; s <= 6; ++s) {
    auto r = stream.send(s, filled(10 * s, static_cast<int>(s)));
    repairs.insert(repairs.end(), r.begin(), r.end());
  }
  // The window [3, 6] holds short packets only; the payload is still 1200 bytes.
  EXPECT_EQ(stream.repair(repairs.back()).base, 3u);
  for (auto r : repairs) EXPECT_EQ(stream.repair(r).payload.size(), 1200u);

  auto decoder = SlidingWindowDecoder::create(128, 500);
  for (std::uint64_t s : {3, 4, 5}) decoder.add_source(s, stream.source(s));
  auto recovered = decoder.add_repair(stream.repair(repairs.back()));  // 6 is lost
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].second, stream.source(6));
  EXPECT_EQ(recovered[0].second.size(), 60u);
}

TEST(SlidingWindowDecoder, LateSourceSolvesThePendingRepairAtOnce) {
  Stream stream(2, 0);
  stream.send(1, filled(30, 1));
  stream.encoder().repair_rate = 1;
  auto r = stream.send(2, filled(20, 2));
  auto decoder = SlidingWindowDecoder::create(128, 500);
  EXPECT_THAT(decoder.add_repair(stream.repair(r[0])), IsEmpty());
  EXPECT_EQ(decoder.pending().size(), 1u);
  auto recovered = decoder.add_source_detailed(2, stream.source(2));
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].sequence, 1u);
  EXPECT_EQ(recovered[0].bytes, stream.source(1));
  EXPECT_THAT(recovered[0].repair_ids, ElementsAre(0));
  EXPECT_THAT(decoder.pending(), IsEmpty());
}

TEST(SlidingWindowDecoder, RedundantRepairIsDiscarded) {
  Stream stream(3, 1);
  std::vector<std::size_t> repairs;
  for (std::uint64_t s = 1; s <= 3; ++s) {
    auto r = stream.send(s, filled(8, static_cast<int>(s)));
    repairs.insert(repairs.end(), r.begin(), r.end());
  }
  auto decoder = SlidingWindowDecoder::create(128, 500);
  for (std::uint64_t s = 1; s <= 3; ++s) decoder.add_source(s, stream.source(s));
  for (auto r : repairs) EXPECT_THAT(decoder.add_repair(stream.repair(r)), IsEmpty());
  EXPECT_THAT(decoder.pending(), IsEmpty());

  // A repair that is a multiple of a pending one reduces to nothing and is discarded.
  auto second = SlidingWindowDecoder::create(128, 500);
  Equation a = stream.repair(repairs[2]);  // over 1, 2, 3
  Equation doubled = a;
  for (auto& c : doubled.coefficients) c = gf256::mul(c, 2);
  for (std::size_t i = 0; i < doubled.payload.size(); ++i) {
    doubled.payload[i] = static_cast<std::byte>(gf256::mul(std::to_integer<std::uint8_t>(doubled.payload[i]), 2));
  }
  EXPECT_THAT(second.add_repair(a), IsEmpty());
  EXPECT_THAT(second.add_repair(doubled), IsEmpty());
  EXPECT_EQ(second.pending().size(), 1u);
}

// 129 repairs over disjoint pairs of lost packets: the first one's equation goes.
TEST(SlidingWindowDecoder, FullPendingListDropsTheOldest) {
  Stream stream(2, 0);
  std::vector<std::size_t> repairs;
  for (std::uint64_t pair = 0; pair < 129; ++pair) {
    stream.encoder().repair_rate = 0;
    stream.send(10 * pair, filled(4, static_cast<int>(pair)));
    stream.encoder().repair_rate = 1;
    repairs.push_back(stream.send(10 * pair + 1, filled(4, static_cast<int>(pair + 1)))[0]);
  }
  auto decoder = SlidingWindowDecoder::create(128, 5000);
  for (auto r : repairs) EXPECT_THAT(decoder.add_repair(stream.repair(r)), IsEmpty());
  EXPECT_EQ(decoder.pending().size(), 128u);
  EXPECT_EQ(decoder.pending().front().base, 10u);
  EXPECT_THAT(decoder.add_source(0, stream.source(0)), IsEmpty());
  auto recovered = decoder.add_source(10, stream.source(10));
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].first, 11u);
}

TEST(SlidingWindowDecoder, PrunesBelowTheHorizon) {
  auto decoder = SlidingWindowDecoder::create(128, 500);
  for (std::uint64_t s : {50, 99, 101}) decoder.add_source(s, filled(4, 1));
  // Pending equations ending at 99 (unknowns 97, 98) and at 100 (unknowns 96, 100).
  Equation ends_99{.repair_ids = {1}, .base = 97, .coefficients = {1, 1, 0}, .lengths = {4, 4, 4}, .payload = filled(4, 0)};
  Equation ends_100{.repair_ids = {2}, .base = 96, .coefficients = {1, 0, 0, 0, 1}, .lengths = {4, 4, 4, 4, 4},
                    .payload = filled(4, 0)};
  decoder.add_repair(ends_99);
  decoder.add_repair(ends_100);
  ASSERT_EQ(decoder.pending().size(), 2u);

  decoder.add_source(600, filled(4, 1));
  EXPECT_EQ(decoder.highest(), 600u);
  EXPECT_EQ(decoder.known_sources(), 2u);  // 101, 600
  ASSERT_EQ(decoder.pending().size(), 1u);
  EXPECT_EQ(decoder.pending()[0].repair_ids, std::vector<std::uint16_t>{2});
  EXPECT_EQ(decoder.stats().pruned_sources, 2u);
  EXPECT_EQ(decoder.stats().pruned_equations, 1u);
}

TEST(SlidingWindowDecoder, DropsEquationsWiderThanTwiceTheHorizon) {
  auto decoder = SlidingWindowDecoder::create(128, 40);  // at most 80 positions
  Equation wide{.repair_ids = {1}, .base = 100, .coefficients = std::vector<std::uint8_t>(81, 0), .lengths = {},
                .payload = filled(4, 1)};
  wide.coefficients.front() = 1;
  wide.coefficients.back() = 1;
  EXPECT_THAT(decoder.add_repair(wide), IsEmpty());
  EXPECT_THAT(decoder.pending(), IsEmpty());

  // 100..120, pivot at 100; then an equation over 30..100 whose only unknown is 100: its
  // elimination would span 30..120, 91 positions.
  Equation pivot{.repair_ids = {2}, .base = 100, .coefficients = std::vector<std::uint8_t>(21, 0), .lengths = {},
                 .payload = filled(4, 2)};
  pivot.coefficients.front() = 3;
  pivot.coefficients.back() = 4;
  EXPECT_THAT(decoder.add_repair(pivot), IsEmpty());
  Equation reaching{.repair_ids = {3}, .base = 30, .coefficients = std::vector<std::uint8_t>(71, 0), .lengths = {},
                    .payload = filled(4, 3)};
  reaching.coefficients.back() = 5;
  reaching.coefficients.front() = 6;
  decoder.add_source(30, filled(4, 9));
  EXPECT_THAT(decoder.add_repair(reaching), IsEmpty());
  ASSERT_EQ(decoder.pending().size(), 1u);
  EXPECT_EQ(decoder.pending()[0].repair_ids, std::vector<std::uint16_t>{2});
}

// The sender consumes sequence 4 without coding it (a frame sent in reliable wire mode): the
// repairs after the gap must still name the right packets.
TEST(SlidingWindowDecoder, RecoversCorrectlyAcrossASequenceGap) {
  Stream stream(4, 1);
  std::vector<std::size_t> repairs;
  for (std::uint64_t s : {1, 2, 3, 5, 6}) {
    auto r = stream.send(s, filled(16, static_cast<int>(s)));
    repairs.insert(repairs.end(), r.begin(), r.end());
  }
  EXPECT_EQ(stream.repair(repairs[3]).base, 5u);  // the window restarted at the gap
  auto decoder = SlidingWindowDecoder::create(128, 500);
  for (std::uint64_t s : {1, 2, 3}) decoder.add_source(s, stream.source(s));
  std::map<std::uint64_t, Bytes> recovered;
  for (auto r : repairs) {
    for (auto& [seq, data] : decoder.add_repair(stream.repair(r))) recovered[seq] = data;
  }
  ASSERT_EQ(recovered.size(), 2u);
  EXPECT_EQ(recovered.at(5), stream.source(5));
  EXPECT_EQ(recovered.at(6), stream.source(6));
}

struct Arrival {
  bool is_source;
  std::uint64_t sequence;  // of a source
  std::size_t repair;      // index of a repair
};

// Seeded trials: windows 1..32, packets of 0..1400 bytes, lost sources and repairs, arrival
// shuffled locally or completely. Every recovery must be the original packet.
TEST(SlidingWindowDecoder, RandomTrialsRecoverOriginalBytes) {
  std::size_t lost_total = 0;
  std::size_t recovered_total = 0;
  for (std::uint64_t trial = 0; trial < 300; ++trial) {
    std::mt19937_64 rng(trial);
    const std::size_t window = 1 + rng() % 32;
    const float rate = std::array{0.25f, 0.5f, 1.0f, 1.5f}[rng() % 4];
    const int packets = 20 + static_cast<int>(rng() % 100);
    const double source_loss = (rng() % 30) / 100.0;
    const double repair_loss = (rng() % 30) / 100.0;
    const std::uint64_t first = trial % 10 == 9 ? std::numeric_limits<std::uint64_t>::max() - 30 : rng() % 1000000;
    SCOPED_TRACE(testing::Message() << "trial " << trial << " window " << window << " rate " << rate);

    Stream stream(window, rate);
    std::vector<Arrival> arrivals;
    std::set<std::uint64_t> lost;
    std::uniform_real_distribution<double> coin(0, 1);
    for (int i = 0; i < packets; ++i) {
      const std::uint64_t s = first + static_cast<std::uint64_t>(i);
      const std::size_t length = rng() % 4 == 0 ? rng() % 40 : rng() % 1401;
      auto repairs = stream.send(s, random_bytes(rng, length));
      if (coin(rng) < source_loss) {
        lost.insert(s);
      } else {
        arrivals.push_back({true, s, 0});
      }
      for (auto r : repairs) {
        if (coin(rng) >= repair_loss) arrivals.push_back({false, 0, r});
      }
    }
    if (trial % 3 == 0) {
      std::ranges::shuffle(arrivals, rng);
    } else {
      for (std::size_t i = 0; i + 1 < arrivals.size(); ++i) {
        if (rng() % 4 == 0) std::swap(arrivals[i], arrivals[std::min(arrivals.size() - 1, i + 1 + rng() % 6)]);
      }
    }
    auto decoder = SlidingWindowDecoder::create(128, 500);
    std::set<std::uint64_t> recovered;
    for (const auto& a : arrivals) {
      auto out = a.is_source ? decoder.add_source(a.sequence, stream.source(a.sequence))
                             : decoder.add_repair(stream.repair(a.repair));
      for (const auto& [seq, data] : out) {
        ASSERT_EQ(data, stream.source(seq)) << "sequence " << seq;
        recovered.insert(seq);
      }
      ASSERT_LE(decoder.pending().size(), 128u);
    }
    lost_total += lost.size();
    recovered_total += std::ranges::count_if(lost, [&](std::uint64_t s) { return recovered.contains(s); });
  }
  // The trials exercise recovery, not only its absence.
  EXPECT_GT(recovered_total, lost_total / 2);
  std::printf("random trials: %zu of %zu lost packets recovered\n", recovered_total, lost_total);
}

// One window of packets, with all its repairs over the whole window: ISA-L solves the same
// received set by inverting identity rows (the sources that arrived) plus coefficient rows.
TEST(SlidingWindowDecoder, AgreesWithIsaLMatrixInversion) {
  std::size_t isal_solved = 0;
  std::size_t ours_of_those = 0;
  std::size_t singular = 0;
  for (std::uint64_t trial = 0; trial < 300; ++trial) {
    std::mt19937_64 rng(1000 + trial);
    const std::size_t window = 1 + rng() % 32;
    const std::size_t lost_count = rng() % (window + 1);
    const std::size_t repair_count = rng() % (window + 3);
    SCOPED_TRACE(testing::Message() << "trial " << trial << " window " << window << " lost " << lost_count
                                    << " repairs " << repair_count);

    Stream stream(window, 0);
    const std::uint64_t first = rng() % 100000;
    std::vector<std::size_t> repairs;
    for (std::size_t i = 0; i < window; ++i) {
      if (i + 1 == window) stream.encoder().repair_rate = static_cast<float>(repair_count);
      repairs = stream.send(first + i, random_bytes(rng, rng() % 1401));
    }
    std::vector<std::size_t> positions(window);
    std::iota(positions.begin(), positions.end(), 0);
    std::ranges::shuffle(positions, rng);
    const std::set<std::size_t> lost(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(lost_count));
    std::ranges::shuffle(repairs, rng);
    const std::size_t received_repairs = repair_count == 0 ? 0 : rng() % (repair_count + 1);
    repairs.resize(received_repairs);

    // Ours, sources and repairs interleaved.
    std::vector<Arrival> arrivals;
    for (std::size_t i = 0; i < window; ++i) {
      if (!lost.contains(i)) arrivals.push_back({true, first + i, 0});
    }
    for (auto r : repairs) arrivals.push_back({false, 0, r});
    std::ranges::shuffle(arrivals, rng);
    auto decoder = SlidingWindowDecoder::create(128, 500);
    std::map<std::uint64_t, Bytes> ours;
    for (const auto& a : arrivals) {
      auto out = a.is_source ? decoder.add_source(a.sequence, stream.source(a.sequence))
                             : decoder.add_repair(stream.repair(a.repair));
      for (auto& [seq, data] : out) {
        ASSERT_EQ(data, stream.source(seq));
        ours[seq] = std::move(data);
      }
    }
    if (lost_count == 0 || received_repairs < lost_count) continue;

    // ISA-L: rows are the arrived sources (identity) and the first lost_count repairs.
    const std::size_t l = stream.encoder().largest_length();
    std::vector<unsigned char> matrix(window * window, 0);
    std::vector<Bytes> inputs(window);
    std::size_t next_repair = 0;
    for (std::size_t row = 0; row < window; ++row) {
      if (!lost.contains(row)) {
        matrix[row * window + row] = 1;
        inputs[row] = stream.source(first + row);
      } else {
        const Equation& e = stream.repair(repairs[next_repair++]);
        ASSERT_EQ(e.coefficients.size(), window);
        std::copy(e.coefficients.begin(), e.coefficients.end(), matrix.begin() + static_cast<std::ptrdiff_t>(row * window));
        inputs[row] = e.payload;
      }
      inputs[row].resize(l, std::byte{0});
    }
    std::vector<unsigned char> inverse(window * window);
    if (gf_invert_matrix(matrix.data(), inverse.data(), static_cast<int>(window)) != 0) {
      ++singular;  // every recovery above was already checked against the original
      continue;
    }
    std::vector<unsigned char> decode_rows;
    for (auto row : lost) decode_rows.insert(decode_rows.end(), inverse.begin() + static_cast<std::ptrdiff_t>(row * window),
                                             inverse.begin() + static_cast<std::ptrdiff_t>((row + 1) * window));
    std::vector<unsigned char> tables(32 * window * lost_count);
    ec_init_tables(static_cast<int>(window), static_cast<int>(lost_count), decode_rows.data(), tables.data());
    std::vector<unsigned char*> in_pointers;
    for (auto& in : inputs) in_pointers.push_back(reinterpret_cast<unsigned char*>(in.data()));
    std::vector<Bytes> outputs(lost_count, Bytes(l));
    std::vector<unsigned char*> out_pointers;
    for (auto& out : outputs) out_pointers.push_back(reinterpret_cast<unsigned char*>(out.data()));
    if (l >= 64) {
      ec_encode_data(static_cast<int>(l), static_cast<int>(window), static_cast<int>(lost_count), tables.data(),
                     in_pointers.data(), out_pointers.data());
    } else {
      ec_encode_data_base(static_cast<int>(l), static_cast<int>(window), static_cast<int>(lost_count), tables.data(),
                          in_pointers.data(), out_pointers.data());
    }
    std::size_t k = 0;
    for (auto row : lost) {
      const std::uint64_t seq = first + row;
      Bytes isal = outputs[k++];
      isal.resize(stream.source(seq).size());
      ASSERT_EQ(isal, stream.source(seq)) << "ISA-L's answer for " << seq;
      ++isal_solved;
      if (auto it = ours.find(seq); it != ours.end()) {
        EXPECT_EQ(it->second, isal);
        ++ours_of_those;
      }
    }
  }
  std::printf("ISA-L solved %zu lost packets (%zu singular systems); ours recovered %zu of them\n", isal_solved,
              singular, ours_of_those);
  EXPECT_GT(isal_solved, 100u);
}

}  // namespace
