// Every field kind in one record, read back from every prefix of its encoding and from every
// two-slice split of it. The prefixes are exact-size heap buffers, so an over-read is caught
// by AddressSanitizer in the test build.
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/extensions.hpp>
#include <qurel/codec/locators.hpp>
#include <qurel/codec/node_id.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/codec/qurel080_bounded.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#if defined(BOOST_ASIO_VERSION)
#error "the codec's headers must stay free of Asio"
#endif

namespace {

using namespace qurel::buffers;
using namespace qurel::codec;
using Bytes = std::vector<std::uint8_t>;

struct Record {
  std::uint64_t big;
  std::uint16_t small;
  std::uint16_t fixed;
  Bytes blob;
  std::string text;
  QBuf payload;
  std::optional<qurel::protocol::QurelIdProto> id;  // always set: ids have no default
  std::vector<qurel::protocol::Locator> locators;
  std::vector<QExtUnknown> exts;
  friend bool operator==(const Record&, const Record&) = default;
};

Bytes encode(const Record& rec) {
  Bytes out;
  VecWriter w(out);
  EXPECT_TRUE(Qurel080::write_varint(w, rec.big));
  EXPECT_TRUE(Qurel080Bounded<std::uint16_t>::write(w, rec.small));
  EXPECT_TRUE(Qurel080::write_le<std::uint16_t>(w, rec.fixed));
  EXPECT_TRUE(Qurel080::write_bytes(w, rec.blob));
  EXPECT_TRUE(Qurel080::write_str(w, rec.text));
  EXPECT_TRUE(Qurel080::write_qbuf(w, rec.payload));
  EXPECT_TRUE(write_node_id(w, *rec.id));
  EXPECT_TRUE(write_locators(w, rec.locators));
  EXPECT_TRUE(write_extensions(w, rec.exts));
  return out;
}

template <class R>
ReadResult<Record> decode(R& r) {
  Record rec;
  rec.big = QTRY(Qurel080::read_varint(r));
  rec.small = QTRY(Qurel080Bounded<std::uint16_t>::read(r));
  rec.fixed = QTRY(Qurel080::read_le<std::uint16_t>(r));
  rec.blob = QTRY(Qurel080::read_bytes_vec(r));
  rec.text = QTRY(Qurel080::read_string(r));
  rec.payload = QTRY(Qurel080::read_qbuf(r));
  rec.id = QTRY(read_node_id(r));
  rec.locators = QTRY(read_locators(r));
  if (!r.can_read()) return didnt_read();  // this record always has extensions
  rec.exts = QTRY(read_extensions(r));
  return rec;
}

Record sample() {
  return Record{
      .big = std::numeric_limits<std::uint64_t>::max(),
      .small = 40000,
      .fixed = 0xBEEF,
      .blob = {1, 2, 3},
      .text = "zürich",
      .payload = QBuf::copy_of(Bytes(20, 0xAB)),
      .id = *qurel::protocol::QurelIdProto::try_from(Bytes{1, 2, 3, 4, 5}),
      .locators = {*qurel::protocol::Locator::from_str("tcp/127.0.0.1:7447"),
                   *qurel::protocol::Locator::from_str("quic/[::1]:7447?rel=1")},
      .exts = {{0x01, std::monostate{}}, {0x22, std::uint64_t{1} << 60}, {0x43, QBuf::copy_of(Bytes{5, 6})}},
  };
}

TEST(Truncation, EveryPrefixOfAValidEncodingIsDidntRead) {
  const Bytes wire = encode(sample());
  for (std::size_t n = 0; n < wire.size(); ++n) {
    SCOPED_TRACE(n);
    auto slice = QSlice::copy_of(std::span(wire).first(n));
    QSliceReader r(slice);
    EXPECT_EQ(decode(r), std::unexpected(qurel::DidntRead{}));

    QBuf split;  // the same prefix in two slices
    split.push(QSlice::copy_of(std::span(wire).first(n / 2)));
    split.push(QSlice::copy_of(std::span(wire).subspan(n / 2, n - n / 2)));
    QBufReader qr(split);
    EXPECT_EQ(decode(qr), std::unexpected(qurel::DidntRead{}));
  }
}

TEST(Truncation, EverySplitIntoTwoSlicesDecodesTheSameRecord) {
  const Bytes wire = encode(sample());
  auto whole = QSlice::copy_of(wire);
  QSliceReader r(whole);
  ASSERT_EQ(decode(r), sample());
  for (std::size_t at = 0; at <= wire.size(); ++at) {
    SCOPED_TRACE(at);
    QBuf split;
    split.push(QSlice::copy_of(std::span(wire).first(at)));
    split.push(QSlice::copy_of(std::span(wire).subspan(at)));
    QBufReader qr(split);
    EXPECT_EQ(decode(qr), sample());
    EXPECT_EQ(qr.remaining(), 0u);
  }
}

}  // namespace
