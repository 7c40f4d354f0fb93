#include <qurel/transport/internal/common/defragmentation.hpp>
#include <qurel/transport/internal/common/priority.hpp>
#include <qurel/transport/internal/common/seq_num.hpp>
#include <qurel/transport_test/messages.hpp>

#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/network_codec.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace qurel::transport {
// Test output shows the result's name.
inline void PrintTo(SeqNumWindowResult r, std::ostream* out) { *out << to_string(r); }
}  // namespace qurel::transport

namespace {

using namespace qurel;
using namespace qurel::transport;
using buffers::QSlice;
using protocol::Bits;
using protocol::Reliability;
using Result = SeqNumWindowResult;

constexpr const char* kResolutionError = "The sequence number value must be smaller than the resolution";

struct ResolutionCase {
  Bits bits;
  std::uint32_t mask;
};

const std::vector<ResolutionCase> kResolutions = {
    {Bits::U8, 0x7F}, {Bits::U16, 0x3FFF}, {Bits::U32, 0x0FFF'FFFF}, {Bits::U64, 0xFFFF'FFFF}};

std::string resolution_name(const ::testing::TestParamInfo<ResolutionCase>& info) {
  return std::string(protocol::bits_debug_name(info.param.bits));
}

class SeqNumAtResolution : public ::testing::TestWithParam<ResolutionCase> {
 protected:
  std::uint32_t mask() const { return GetParam().mask; }
  Bits bits() const { return GetParam().bits; }
};

// The resolutions that leave 32-bit numbers outside their mask.
class SeqNumOutsideMask : public SeqNumAtResolution {
 protected:
  std::uint32_t outside() const { return mask() + 1; }
};

TEST_P(SeqNumAtResolution, GeneratorWrapsAfterTheMask) {
  auto gen = SeqNumGenerator::create(mask(), bits()).value();
  EXPECT_EQ(gen.mask(), mask());
  EXPECT_EQ(gen.get(), mask());
  EXPECT_EQ(gen.get(), 0u);
  EXPECT_EQ(gen.get(), 1u);
}

TEST_P(SeqNumOutsideMask, NumbersOutsideTheMaskAreRefusedAndChangeNothing) {
  const std::uint32_t bad = outside();
  EXPECT_EQ(SeqNum::create(bad, bits()).error().message(), kResolutionError);
  EXPECT_EQ(SeqNumGenerator::create(bad, bits()).error().message(), kResolutionError);

  auto sn = SeqNum::create(5, bits()).value();
  EXPECT_EQ(sn.set(bad).error().message(), kResolutionError);
  EXPECT_EQ(sn.roll(bad).error().message(), kResolutionError);
  EXPECT_EQ(sn.get(), 5u);

  auto gen = SeqNumGenerator::create(5, bits()).value();
  EXPECT_EQ(gen.set(bad).error().message(), kResolutionError);
  EXPECT_EQ(gen.now(), 5u);

  auto window = SeqNumWindow::create(5, bits(), 8).value();
  EXPECT_EQ(window.observe(bad).error().message(), kResolutionError);
  EXPECT_EQ(window.last(), 5u);
  EXPECT_EQ(window.observe(5).value(), Result::Reordered);  // nothing was recorded
}

TEST_P(SeqNumAtResolution, RollMovesOnlyForwardWithinHalfTheCycle) {
  const std::uint32_t half = mask() / 2;
  struct Row {
    std::uint32_t to;
    bool rolls;
  };
  const std::vector<Row> rows = {{101, true}, {100, false}, {99, false}, {(100 + half) & mask(), true},
                                 {(100 + half + 1) & mask(), false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.to);
    auto sn = SeqNum::create(100, bits()).value();
    EXPECT_EQ(sn.roll(row.to).value(), row.rolls);
    EXPECT_EQ(sn.get(), row.rolls ? row.to : 100u);
  }
  // Across the wrap: from the mask, 0 is the next number.
  auto top = SeqNum::create(mask(), bits()).value();
  EXPECT_TRUE(top.roll(0).value());
}

TEST_P(SeqNumAtResolution, SyncWithZeroSetsTheChannelsToTheMask) {
  auto tx = TransportPriorityTx::create(bits()).value();
  ASSERT_TRUE(tx.sync({.reliable = 0, .best_effort = 0}).has_value());
  EXPECT_EQ(tx.reliable().lock()->sn.now(), 0u);

  auto rx = TransportPriorityRx::create(bits(), 1 << 20, 16).value();
  ASSERT_TRUE(rx.sync({.reliable = 0, .best_effort = 0}).has_value());
  for (auto* channel : {&rx.reliable(), &rx.best_effort()}) {
    auto guard = channel->lock();
    EXPECT_EQ(guard->sn.get(), mask());
    EXPECT_EQ(guard->defrag.sn().get(), mask());
  }
  auto be = rx.best_effort().lock();
  ASSERT_TRUE(be->window.has_value());
  EXPECT_EQ(be->window->last(), mask());
  EXPECT_FALSE(rx.reliable().lock()->window.has_value());
}

TEST_P(SeqNumOutsideMask, SyncStopsAtTheFirstNumberOutsideTheMask) {
  const std::uint32_t bad = outside();

  auto tx = TransportPriorityTx::create(bits()).value();
  EXPECT_EQ(tx.sync({.reliable = bad, .best_effort = 7}).error().message(), kResolutionError);
  EXPECT_EQ(tx.reliable().lock()->sn.now(), 0u);
  EXPECT_EQ(tx.best_effort().lock()->sn.now(), 0u);
  EXPECT_EQ(tx.sync({.reliable = 7, .best_effort = bad}).error().message(), kResolutionError);
  EXPECT_EQ(tx.reliable().lock()->sn.now(), 7u);
  EXPECT_EQ(tx.best_effort().lock()->sn.now(), 0u);

  auto rx = TransportPriorityRx::create(bits(), 1 << 20, 0).value();
  EXPECT_EQ(rx.sync({.reliable = bad, .best_effort = 7}).error().message(), kResolutionError);
  EXPECT_EQ(rx.reliable().lock()->sn.get(), 0u);
  EXPECT_EQ(rx.best_effort().lock()->sn.get(), 0u);
}

// Any arrangement of numbers that spans less than the capacity is accepted once each, across
// the wrap of the cycle too; repeats are duplicates; an advance by the capacity forgets.
TEST_P(SeqNumAtResolution, WindowAcceptsEachNumberOnceInAnyOrder) {
  std::mt19937 rng(7);
  for (std::uint64_t size : {1u, 5u, 63u, 64u, 65u, 130u, 1000u}) {
    for (std::uint32_t start : {std::uint32_t{0}, mask() - 3}) {
      auto window = SeqNumWindow::create(start, bits(), size).value();
      const std::uint32_t cap = window.capacity();
      ASSERT_EQ(cap, std::min<std::uint64_t>(size, mask() / 2 + 1));
      std::vector<std::uint32_t> numbers(cap);
      std::iota(numbers.begin(), numbers.end(), 1);
      for (auto& n : numbers) n = (start + n) & mask();
      std::shuffle(numbers.begin(), numbers.end(), rng);
      SCOPED_TRACE(fmt::format("size {} start {}", size, start));
      for (std::uint32_t n : numbers) {
        const Result r = window.observe(n).value();
        EXPECT_TRUE(r == Result::Ahead || r == Result::Reordered) << n << " " << to_string(r);
      }
      for (std::uint32_t n : numbers) EXPECT_EQ(window.observe(n).value(), Result::Duplicate) << n;
      // Advancing by the capacity clears every mark: a number just behind the new last is
      // new again, even though it arrived before. (A window of half the cycle cannot advance
      // that far in one step.)
      if (cap <= mask() / 2) {
        const std::uint32_t last = window.last();
        ASSERT_EQ(window.observe((last + cap) & mask()).value(), Result::Ahead);
        if (cap > 1) {
          EXPECT_EQ(window.observe((last + 1) & mask()).value(), Result::Reordered);
        }
        EXPECT_EQ(window.observe(last).value(), Result::TooOld);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, SeqNumAtResolution, ::testing::ValuesIn(kResolutions), resolution_name);
INSTANTIATE_TEST_SUITE_P(Resolutions, SeqNumOutsideMask,
                         ::testing::ValuesIn(std::vector<ResolutionCase>(kResolutions.begin(), kResolutions.end() - 1)),
                         resolution_name);

TEST(SeqNumWindow, ClassifiesAroundTheLastNumber) {
  auto window = SeqNumWindow::create(10, Bits::U32, 5).value();
  EXPECT_EQ(window.capacity(), 5u);
  struct Step {
    std::uint32_t sn;
    Result expected;
  };
  const std::vector<Step> steps = {{11, Result::Ahead},     {9, Result::Reordered}, {9, Result::Duplicate},
                                   {6, Result::TooOld},     {7, Result::Reordered}, {11, Result::Duplicate},
                                   {200, Result::Ahead},    {199, Result::Reordered}};
  for (const Step& step : steps) EXPECT_EQ(window.observe(step.sn).value(), step.expected) << step.sn;
}

TEST(SeqNumWindow, CapacityIsCappedByHalfTheCycleAndMustNotBeZero) {
  EXPECT_EQ(SeqNumWindow::create(0, Bits::U8, 1000).value().capacity(), 64u);
  EXPECT_EQ(SeqNumWindow::create(0, Bits::U32, 0).error().message(),
            "The sequence number window capacity must be non-zero");
  EXPECT_EQ(TransportPriorityRx::create(Bits::U32, 100, 0).value().best_effort().lock()->window, std::nullopt);
}

// Reassembly.
class Defrag : public ::testing::Test {
 protected:
  static QSlice bytes(std::size_t n, std::uint8_t fill = 1) { return QSlice::from_vec(std::vector<std::uint8_t>(n, fill)); }

  DefragBuffer buffer_ = DefragBuffer::create(Reliability::Reliable, Bits::U8, 10).value();
};

TEST_F(Defrag, FillsExactlyToTheCapacity) {
  ASSERT_TRUE(buffer_.push(0, bytes(6)).has_value());
  ASSERT_TRUE(buffer_.push(1, bytes(4)).has_value());
  EXPECT_EQ(buffer_.len(), 10u);
  EXPECT_EQ(buffer_.sn().get(), 2u);
}

TEST_F(Defrag, OneByteOverTheCapacityFailsAndEmpties) {
  ASSERT_TRUE(buffer_.push(0, bytes(6)).has_value());
  auto r = buffer_.push(1, bytes(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Defragmentation buffer full: 11 bytes. Capacity: 10.");
  EXPECT_TRUE(buffer_.is_empty());
  EXPECT_EQ(buffer_.len(), 0u);
  EXPECT_EQ(buffer_.sn().get(), 1u);
}

TEST_F(Defrag, UnexpectedNumberEmptiesAndNamesBoth) {
  ASSERT_TRUE(buffer_.push(0, bytes(3)).has_value());
  auto r = buffer_.push(5, bytes(3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Defragmentation SN error: expected SN 1, received 5");
  EXPECT_TRUE(buffer_.is_empty());
  EXPECT_EQ(buffer_.sn().get(), 1u);
}

TEST_F(Defrag, EmptyFragmentIsNotAppendedButCounts) {
  ASSERT_TRUE(buffer_.sync(0x7F).has_value());
  ASSERT_TRUE(buffer_.push(0x7F, QSlice()).has_value());
  EXPECT_TRUE(buffer_.is_empty());
  EXPECT_EQ(buffer_.sn().get(), 0u);  // wrapped at 8 bits
}

TEST(DefragBuffer, ReassemblesAMessageCutAnywhere) {
  const message::NetworkMessage msg = transport_test::push_with(transport_test::incompressible_bytes(300));
  std::vector<std::uint8_t> wire;
  buffers::VecWriter w(wire);
  ASSERT_TRUE(codec::write_network_message(w, message::NetworkMessageRef(msg)).has_value());
  for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
    auto buffer = DefragBuffer::create(Reliability::Reliable, Bits::U32, 1 << 20).value();
    std::uint32_t sn = 0;
    for (std::size_t at = 0; at < wire.size(); at += cut) {
      const std::size_t n = std::min(cut, wire.size() - at);
      ASSERT_TRUE(buffer.push(sn++, QSlice::copy_of(std::span(wire).subspan(at, n))).has_value());
    }
    auto back = buffer.defragment();
    ASSERT_TRUE(back.has_value()) << cut;
    EXPECT_EQ(*back, msg);
    EXPECT_TRUE(buffer.is_empty());
  }
  auto garbage = DefragBuffer::create(Reliability::Reliable, Bits::U32, 100).value();
  ASSERT_TRUE(garbage.push(0, QSlice::copy_of(std::vector<std::uint8_t>{0x04, 0x00})).has_value());
  EXPECT_FALSE(garbage.defragment().has_value());
  EXPECT_TRUE(garbage.is_empty());
}

// A message like the channel's last one is reassembled in the room made at its first fragment:
// the buffer never grows, so the bytes already in it are never copied again. A larger one
// still grows by doubling up to the capacity.
TEST(DefragBuffer, ReservesTheLastMessagesLengthAtTheFirstFragment) {
  const message::NetworkMessage msg = transport_test::push_with(transport_test::incompressible_bytes(5000));
  std::vector<std::uint8_t> wire;
  buffers::VecWriter w(wire);
  ASSERT_TRUE(codec::write_network_message(w, message::NetworkMessageRef(msg)).has_value());
  auto buffer = DefragBuffer::create(Reliability::Reliable, Bits::U32, 1 << 20).value();
  std::uint32_t sn = 0;
  // The room after each fragment of 500 bytes.
  const auto reassemble = [&] {
    std::vector<std::uint64_t> room;
    for (std::size_t at = 0; at < wire.size(); at += 500) {
      const std::size_t n = std::min<std::size_t>(500, wire.size() - at);
      EXPECT_TRUE(buffer.push(sn++, QSlice::copy_of(std::span(wire).subspan(at, n))).has_value());
      room.push_back(buffer.reserved());
    }
    auto back = buffer.defragment();
    EXPECT_TRUE(back.has_value() && *back == msg);
    return room;
  };
  const std::vector<std::uint64_t> first = reassemble();
  EXPECT_EQ(first.front(), 2000u);  // four fragments like the first
  EXPECT_GT(first.back(), first.front());
  const std::vector<std::uint64_t> second = reassemble();
  EXPECT_GE(second.front(), wire.size());
  EXPECT_EQ(second.back(), second.front());

  auto capped = DefragBuffer::create(Reliability::Reliable, Bits::U32, 1200).value();
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(capped.push(i, QSlice::from_vec(std::vector<std::uint8_t>(400, 1))).has_value());
  EXPECT_EQ(capped.reserved(), 1200u);
}

}  // namespace
