#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qbuf_writer.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/codec/qurel080_bounded.hpp>
#include <qurel/protocol/utf8.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace qurel::buffers;
using qurel::codec::Qurel080;
using qurel::codec::Qurel080Bounded;
using Bytes = std::vector<std::uint8_t>;

Bytes encode_varint(std::uint64_t v) {
  Bytes out;
  VecWriter w(out);
  EXPECT_TRUE(Qurel080::write_varint(w, v));
  return out;
}

ReadResult<std::uint64_t> decode_varint(const Bytes& bytes, std::size_t* left = nullptr) {
  auto slice = QSlice::copy_of(bytes);
  QSliceReader r(slice);
  auto v = Qurel080::read_varint(r);
  if (left) *left = r.remaining();
  return v;
}

struct VarintCase {
  const char* name;
  std::uint64_t value;
  Bytes wire;
};

TEST(Varint, EncodesAndDecodesTheTableOfValues) {
  const std::uint64_t two56 = std::uint64_t{1} << 56;
  const VarintCase cases[] = {
      {.name = "zero", .value = 0, .wire = {0x00}},
      {.name = "127", .value = 127, .wire = {0x7F}},
      {.name = "128", .value = 128, .wire = {0x80, 0x01}},
      {.name = "300", .value = 300, .wire = {0xAC, 0x02}},
      {.name = "2^56-1 in 8 bytes", .value = two56 - 1, .wire = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {.name = "2^56 in 9 bytes", .value = two56, .wire = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {.name = "UINT64_MAX is FF x 9",
       .value = std::numeric_limits<std::uint64_t>::max(),
       .wire = Bytes(9, 0xFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_varint(c.value), c.wire);
    EXPECT_EQ(Qurel080::varint_len(c.value), c.wire.size());
    // Followed by another byte, so that both decoding paths (one slice with 9+ bytes, and a
    // short rest) are taken over the table.
    for (Bytes input : {c.wire, [&] { Bytes b = c.wire; b.insert(b.end(), 9, 0xEE); return b; }()}) {
      std::size_t left = 0;
      EXPECT_EQ(decode_varint(input, &left), c.value);
      EXPECT_EQ(left, input.size() - c.wire.size());
    }
  }
}

TEST(Varint, NinthByteCarriesAllEightBitsAndEndsTheValue) {
  // The ninth byte has bit 7 set and is still the last one.
  Bytes wire{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x05};
  std::size_t left = 0;
  EXPECT_EQ(decode_varint(wire, &left), std::uint64_t{0x80} << 56);
  EXPECT_EQ(left, 1u);
}

TEST(Varint, AcceptsNonMinimalEncodings) {
  EXPECT_EQ(decode_varint({0x80, 0x00}), 0u);
  EXPECT_EQ(decode_varint({0x81, 0x80, 0x00}), 1u);
}

TEST(Varint, TruncatedInputFailsAndConsumesNothing) {
  for (Bytes wire : {Bytes{}, Bytes{0x80}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}) {
    std::size_t left = 0;
    EXPECT_EQ(decode_varint(wire, &left), std::unexpected(qurel::DidntRead{}));
    EXPECT_EQ(left, wire.size());
  }
}

TEST(Varint, StraddlingTwoSlicesDecodes) {
  Bytes wire = encode_varint(std::uint64_t{1} << 40);  // 6 bytes
  QBuf buf;
  buf.push(QSlice::copy_of(std::span(wire).first(2)));
  buf.push(QSlice::copy_of(std::span(wire).subspan(2)));
  QBufReader r(buf);
  EXPECT_EQ(Qurel080::read_varint(r), std::uint64_t{1} << 40);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Bounded, ReadFailsAboveTheWidthWhileTheLowBitsFormTruncates) {
  Bytes wire = encode_varint(65536);
  {
    auto slice = QSlice::copy_of(wire);
    QSliceReader r(slice);
    EXPECT_FALSE(Qurel080Bounded<std::uint16_t>::read(r));
    EXPECT_EQ(r.remaining(), wire.size());
    EXPECT_EQ(Qurel080::read_varint_low<std::uint16_t>(r), 0);
  }
  {
    auto slice = QSlice::copy_of(encode_varint(65535));
    QSliceReader r(slice);
    EXPECT_EQ(Qurel080Bounded<std::uint16_t>::read(r), 65535);
  }
  Bytes out;
  VecWriter w(out);
  EXPECT_FALSE(Qurel080Bounded<std::uint8_t>::write(w, 256));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(Qurel080Bounded<std::uint8_t>::write(w, 255));
  EXPECT_EQ(out, (Bytes{0xFF, 0x01}));
}

TEST(ByteStrings, RoundTripAsVectorSliceAndText) {
  Bytes out;
  VecWriter w(out);
  ASSERT_TRUE(Qurel080::write_bytes(w, Bytes{1, 2, 3}));
  ASSERT_TRUE(Qurel080::write_str(w, "héllo"));
  ASSERT_TRUE(Qurel080::write_bytes(w, Bytes{}));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{3, 1, 2, 3}));

  auto slice = QSlice::copy_of(out);
  QSliceReader r(slice);
  EXPECT_EQ(Qurel080::read_bytes_vec(r), (Bytes{1, 2, 3}));
  EXPECT_EQ(Qurel080::read_string(r), "héllo");
  auto empty = Qurel080::read_bytes_slice(r);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(r.can_read());
}

TEST(ByteStrings, CountLargerThanTheRestFailsBeforeAllocating) {
  // A count of 2^63 must fail on the count, not on an attempt to allocate it.
  Bytes wire = encode_varint(std::uint64_t{1} << 63);
  wire.push_back(0x41);
  auto slice = QSlice::copy_of(wire);
  QSliceReader r(slice);
  EXPECT_FALSE(Qurel080::read_bytes_vec(r));
  EXPECT_FALSE(Qurel080::read_string(r));
  EXPECT_FALSE(Qurel080::read_qbuf(r));
  EXPECT_EQ(r.remaining(), wire.size());
}

TEST(ByteStrings, BoundedWidthRefusesLongerCounts) {
  Bytes wire{3, 'a', 'b', 'c'};
  auto slice = QSlice::copy_of(wire);
  QSliceReader r(slice);
  EXPECT_FALSE(Qurel080::read_string(r, 2));
  EXPECT_EQ(Qurel080::read_string(r, 3), "abc");

  Bytes out;
  VecWriter w(out);
  EXPECT_FALSE(Qurel080Bounded<std::uint8_t>::write_bytes(w, Bytes(256, 0)));
  EXPECT_TRUE(out.empty());
}

TEST(ByteStrings, InvalidUtf8IsDidntRead) {
  const Bytes bad[] = {
      {0xC3},                    // truncated two-byte sequence
      {0xC0, 0xAF},              // overlong '/'
      {0xED, 0xA0, 0x80},        // surrogate half
      {0xF4, 0x90, 0x80, 0x80},  // above U+10FFFF
      {0xFF},
  };
  for (const auto& text : bad) {
    Bytes wire = encode_varint(text.size());
    wire.insert(wire.end(), text.begin(), text.end());
    auto slice = QSlice::copy_of(wire);
    QSliceReader r(slice);
    EXPECT_EQ(Qurel080::read_string(r), std::unexpected(qurel::DidntRead{}));
    EXPECT_EQ(r.remaining(), wire.size());
    EXPECT_FALSE(qurel::protocol::is_valid_utf8(text));
  }
  EXPECT_TRUE(qurel::protocol::is_valid_utf8(Bytes{0xF0, 0x9F, 0x98, 0x80}));  // U+1F600
}

TEST(ByteStrings, BBufWriteThatDoesNotFitWritesNothing) {
  auto buf = BBuf::with_capacity(4);
  EXPECT_FALSE(Qurel080::write_bytes(buf, Bytes{1, 2, 3, 4}));
  EXPECT_EQ(buf.len(), 0u);
  EXPECT_TRUE(Qurel080::write_bytes(buf, Bytes{1, 2, 3}));
  EXPECT_EQ(buf.len(), 4u);
}

TEST(ByteStrings, PayloadInsideOneSliceSharesItsBuffer) {
  Bytes wire{0x05, 0x40};
  for (int i = 0; i < 64; ++i) wire.push_back(static_cast<std::uint8_t>(i));
  QBuf buf;
  buf.push(QSlice::copy_of(std::span(wire).first(1)));
  buf.push(QSlice::copy_of(std::span(wire).subspan(1)));
  QBufReader r(buf);
  ASSERT_EQ(Qurel080::read_varint(r), 5u);
  auto payload = Qurel080::read_bytes_slice(r);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->len(), 64u);
  EXPECT_EQ(payload->data(), buf.slices()[1].data() + 1);
  EXPECT_EQ(payload->buffer(), buf.slices()[1].buffer());
}

TEST(ByteStrings, QBufPayloadIsAppendedToAQBufWriterByReference) {
  auto payload = QSlice::from_vec({9, 8, 7});
  QBuf out;
  {
    QBufWriter w(out);
    ASSERT_TRUE(Qurel080::write_qbuf(w, QBuf::from(payload)));
  }
  ASSERT_EQ(out.slices().size(), 2u);
  EXPECT_EQ(out.slices()[1].buffer(), payload.buffer());
  EXPECT_EQ(out.to_vec(), (Bytes{3, 9, 8, 7}));
}

TEST(FixedWidth, LittleEndianRoundTripAndTruncation) {
  Bytes out;
  VecWriter w(out);
  ASSERT_TRUE(Qurel080::write_le<std::uint16_t>(w, 8192));
  EXPECT_EQ(out, (Bytes{0x00, 0x20}));
  auto slice = QSlice::copy_of(out);
  QSliceReader r(slice);
  EXPECT_EQ(Qurel080::read_le<std::uint16_t>(r), 8192);
  auto one = QSlice::from_vec({1});
  QSliceReader short_reader(one);
  EXPECT_FALSE(Qurel080::read_le<std::uint16_t>(short_reader));
}

}  // namespace
