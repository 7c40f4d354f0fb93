#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/extensions.hpp>
#include <qurel/codec/qext_typed.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using namespace qurel::buffers;
using namespace qurel::codec;
using Bytes = std::vector<std::uint8_t>;

// Reads the extension list of `wire`; also reports how many bytes were left unread.
ReadResult<std::vector<QExtUnknown>> read_list(const Bytes& wire, std::size_t* left = nullptr) {
  auto slice = QSlice::copy_of(wire);
  QSliceReader r(slice);
  auto exts = read_extensions(r);
  if (left) *left = r.remaining();
  return exts;
}

TEST(Extensions, EmptyInputGivesAnEmptyList) {
  auto exts = read_list({});
  ASSERT_TRUE(exts);
  EXPECT_TRUE(exts->empty());
}

TEST(Extensions, ChainStopsAtTheFirstHeaderWithoutTheMoreBitAndLeavesTheRest) {
  // Unit id 1 (more), Q64 id 7 = 300 (more), QBuf id 3 = "ab" (last), then two message bytes.
  Bytes wire{0x81, 0xA7, 0xAC, 0x02, 0x43, 0x02, 'a', 'b', 0x05, 0x06};
  std::size_t left = 0;
  auto exts = read_list(wire, &left);
  ASSERT_TRUE(exts);
  ASSERT_EQ(exts->size(), 3u);
  EXPECT_EQ((*exts)[0], (QExtUnknown{0x01, std::monostate{}}));
  EXPECT_EQ((*exts)[1], (QExtUnknown{0x27, std::uint64_t{300}}));
  EXPECT_EQ((*exts)[2], (QExtUnknown{0x43, QBuf::copy_of(Bytes{'a', 'b'})}));
  EXPECT_EQ(left, 2u);

  // Writing the list back gives the same bytes.
  Bytes out;
  VecWriter w(out);
  ASSERT_TRUE(write_extensions(w, *exts));
  EXPECT_EQ(out, Bytes(wire.begin(), wire.end() - 2));
}

TEST(Extensions, TruncatedOrUndecodableChainsFailWithoutConsuming) {
  const struct {
    const char* name;
    Bytes wire;
  } cases[] = {
      {.name = "more bit but nothing after", .wire = {0x81}},
      {.name = "Q64 without its varint", .wire = {0x21}},
      {.name = "QBuf shorter than its length", .wire = {0x42, 0x03, 'a', 'b'}},
      {.name = "encoding 0x60", .wire = {0x61, 0x00}},
      {.name = "encoding 0x60 after a good one", .wire = {0x81, 0x62}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t left = 0;
    EXPECT_EQ(read_list(c.wire, &left), std::unexpected(qurel::DidntRead{}));
    EXPECT_EQ(left, c.wire.size());
  }
}

TEST(Extensions, WriterRefusesABodyThatContradictsTheHeader) {
  Bytes out;
  VecWriter w(out);
  EXPECT_FALSE(write_extension(w, QExtUnknown{0x21, std::monostate{}}, false));
  EXPECT_FALSE(write_extension(w, QExtUnknown{0x01, std::uint64_t{1}}, false));
  EXPECT_FALSE(write_extension(w, QExtUnknown{0x61, std::monostate{}}, false));
  EXPECT_FALSE(write_extension(w, QExtUnknown{0x81, std::monostate{}}, false));
  EXPECT_TRUE(out.empty());
}

TEST(Extensions, WriteThatDoesNotFitABBufWritesNothing) {
  auto buf = BBuf::with_capacity(4);
  QExtQBuf<3> big{QBuf::copy_of(Bytes{1, 2, 3})};
  EXPECT_FALSE(big.write(buf, false));
  EXPECT_FALSE(write_extension(buf, big.to_unknown(), false));
  EXPECT_EQ(buf.len(), 0u);
  QExtQ64<2> q{std::uint64_t{1} << 40};
  ASSERT_TRUE(buf.write_u8(0));
  EXPECT_FALSE(q.write(buf, true));
  EXPECT_EQ(buf.len(), 1u);
}

TEST(TypedExtensions, TryFromNeedsTheExactHeaderAndBodyKind) {
  using Patch = QExtQ64<7>;
  using MandatoryPatch = QExtQ64<7, true>;
  static_assert(Patch::kHeader == 0x27 && MandatoryPatch::kHeader == 0x37);
  static_assert(QExtUnit<5>::kHeader == 0x05 && QExtQBuf<8>::kHeader == 0x48);

  EXPECT_EQ(Patch::try_from({0x27, std::uint64_t{3}}), Patch{3});
  EXPECT_FALSE(Patch::try_from({0x37, std::uint64_t{3}}));         // mandatory bit differs
  EXPECT_FALSE(MandatoryPatch::try_from({0x27, std::uint64_t{3}}));  // and the other way
  EXPECT_FALSE(Patch::try_from({0x26, std::uint64_t{3}}));         // another id
  EXPECT_FALSE(Patch::try_from({0x27, std::monostate{}}));         // body of another kind
  EXPECT_TRUE(QExtUnit<5>::try_from({0x05, std::monostate{}}));
  EXPECT_FALSE(QExtUnit<5>::try_from({0x15, std::monostate{}}));
  EXPECT_TRUE(QExtQBuf<8>::try_from({0x48, QBuf::copy_of(Bytes{1})}));
  EXPECT_FALSE(QExtQBuf<8>::try_from({0x48, std::uint64_t{1}}));
}

TEST(TypedExtensions, WriteWithTheMoreBitAndReadBack) {
  Bytes out;
  VecWriter w(out);
  ASSERT_TRUE(QExtUnit<1>{}.write(w, true));
  ASSERT_TRUE((QExtQ64<2>{5}.write(w, true)));
  ASSERT_TRUE((QExtQBuf<4>{QBuf::copy_of(Bytes{9})}.write(w, false)));
  EXPECT_EQ(out, (Bytes{0x81, 0xA2, 0x05, 0x44, 0x01, 0x09}));
  auto exts = read_list(out);
  ASSERT_TRUE(exts);
  ASSERT_EQ(exts->size(), 3u);
  EXPECT_EQ(QExtQBuf<4>::try_from((*exts)[2])->value, QBuf::copy_of(Bytes{9}));
}

// A reader of a message that knows two extensions, ids 1 (Q64) and 2 (Unit), as a message
// decoder would use the chain reader.
struct Known {
  std::optional<QExtQ64<1>> q;
  std::optional<QExtUnit<2>> unit;
};

ReadResult<Known> read_known(const Bytes& wire, std::size_t* left = nullptr) {
  auto slice = QSlice::copy_of(wire);
  QSliceReader r(slice);
  Known known;
  auto chain = read_extension_chain(r, "Test", [&](QExtUnknown&& ext) -> ReadResult<bool> {
    switch (ext.header) {
      case QExtQ64<1>::kHeader: known.q = QTRY(QExtQ64<1>::try_from(ext)); return true;
      case QExtUnit<2>::kHeader: known.unit = QExtUnit<2>{}; return true;
      default: return false;
    }
  });
  if (left) *left = r.remaining();
  if (!chain) return std::unexpected(chain.error());
  return known;
}

TEST(ExtensionChain, SkipsUnknownAcceptsAnyOrderAndLaterCopiesWin) {
  qurel::log::set_filter("qurel::codec=debug");
  qurel::log::CaptureSink sink;
  // Unit 2, unknown Q64 id 9, Q64 1 = 4, Q64 1 = 6 (last), then a trailing byte.
  std::size_t left = 0;
  auto known = read_known({0x82, 0xA9, 0x01, 0xA1, 0x04, 0x21, 0x06, 0xEE}, &left);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->unit);
  EXPECT_EQ(known->q, QExtQ64<1>{6});
  EXPECT_EQ(left, 1u);
  EXPECT_TRUE(sink.contains("Skipping unknown extension 0x29 of Test"));
  qurel::log::reload_filter_from_env();
}

TEST(ExtensionChain, UnknownMandatoryExtensionFailsTheWholeRead) {
  std::size_t left = 0;
  Bytes wire{0x82, 0x13, 0x05};  // Unit 2, then an unknown mandatory Unit id 3
  EXPECT_EQ(read_known(wire, &left), std::unexpected(qurel::DidntRead{}));
  EXPECT_EQ(left, wire.size());
  // A known id with a wrong mandatory bit is unknown, hence refused too.
  EXPECT_FALSE(read_known({0x31, 0x01}));
}

TEST(ExtensionChain, QBufBodyInsideOneSliceSharesItsBuffer) {
  Bytes wire{0x43, 0x04, 1, 2, 3, 4};
  QBuf buf;
  buf.push(QSlice::copy_of(std::span(wire).first(1)));
  buf.push(QSlice::copy_of(std::span(wire).subspan(1)));
  QBufReader r(buf);
  auto one = read_extension(r);
  ASSERT_TRUE(one);
  const auto& body = std::get<QBuf>(one->ext.body);
  ASSERT_EQ(body.slices().size(), 1u);
  EXPECT_EQ(body.slices()[0].buffer(), buf.slices()[1].buffer());
}

}  // namespace
