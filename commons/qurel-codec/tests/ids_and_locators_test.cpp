#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/locators.hpp>
#include <qurel/codec/node_id.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace qurel::buffers;
using namespace qurel::codec;
using qurel::protocol::Locator;
using qurel::protocol::QurelIdProto;
using Bytes = std::vector<std::uint8_t>;

QurelIdProto id_of(Bytes le) { return *QurelIdProto::try_from(le); }

template <class T, class Read>
ReadResult<T> read_all(const Bytes& wire, Read read, std::size_t* left = nullptr) {
  auto slice = QSlice::copy_of(wire);
  QSliceReader r(slice);
  auto out = read(r);
  if (left) *left = r.remaining();
  return out;
}

ReadResult<QurelIdProto> read_id(const Bytes& wire, std::size_t* left = nullptr) {
  return read_all<QurelIdProto>(wire, [](auto& r) { return read_node_id(r); }, left);
}

ReadResult<std::vector<Locator>> read_locs(const Bytes& wire, std::size_t* left = nullptr) {
  return read_all<std::vector<Locator>>(wire, [](auto& r) { return read_locators(r); }, left);
}

TEST(NodeId, CarriesOnlyTheSignificantBytes) {
  Bytes full(16, 0x11);
  const struct {
    const char* name;
    QurelIdProto id;
    Bytes wire;
    std::uint8_t nibble;
  } cases[] = {
      {.name = "below 256: one byte", .id = id_of({0x2A}), .wire = {0x01, 0x2A}, .nibble = 0x00},
      {.name = "zero bytes on top dropped", .id = id_of({0x01, 0x02, 0x00, 0x00}), .wire = {0x02, 0x01, 0x02}, .nibble = 0x10},
      {.name = "top byte set: all 16", .id = id_of(full), .wire = [&] { Bytes b{16}; b.insert(b.end(), full.begin(), full.end()); return b; }(), .nibble = 0xF0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    VecWriter w(out);
    ASSERT_TRUE(write_node_id(w, c.id));
    EXPECT_EQ(out, c.wire);
    EXPECT_EQ(read_id(c.wire), c.id);
    EXPECT_EQ(node_id_len_nibble(c.id), c.nibble);
    EXPECT_EQ(node_id_len_from_nibble(static_cast<std::uint8_t>(c.nibble | 0x01)), c.wire.size() - 1);
  }
}

TEST(NodeId, RefusesBadLengthsTheZeroIdAndTruncation) {
  Bytes seventeen{17};
  seventeen.insert(seventeen.end(), 17, 0x01);
  const struct {
    const char* name;
    Bytes wire;
  } cases[] = {
      {.name = "length 0", .wire = {0x00}},
      {.name = "length 17", .wire = seventeen},
      {.name = "all-zero id", .wire = {0x02, 0x00, 0x00}},
      {.name = "fewer bytes than the length", .wire = {0x03, 0x01, 0x02}},
      {.name = "no length", .wire = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t left = 0;
    EXPECT_EQ(read_id(c.wire, &left), std::unexpected(qurel::DidntRead{}));
    EXPECT_EQ(left, c.wire.size());
  }
  auto slice = QSlice::from_vec({0x00, 0x05});
  QSliceReader r(slice);
  EXPECT_FALSE(read_node_id_bytes(r, 0));
  EXPECT_FALSE(read_node_id_bytes(r, 17));
  EXPECT_FALSE(read_node_id_bytes(r, 1));  // the single byte 0x00 is the zero id
  EXPECT_EQ(r.remaining(), 2u);
}

Locator locator_of_length(std::size_t n) {
  std::string text = "tcp/";
  text.append(n - text.size() - 5, 'h');
  text += ":7447";
  auto locator = Locator::from_str(text);
  EXPECT_TRUE(locator) << text;
  return *locator;
}

TEST(Locators, RoundTripInOrder) {
  std::vector<Locator> locs{*Locator::from_str("tcp/127.0.0.1:7447"), *Locator::from_str("udp/[::1]:7447?rel=0")};
  Bytes out;
  VecWriter w(out);
  ASSERT_TRUE(write_locators(w, locs));
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 18);
  std::size_t left = 1;
  EXPECT_EQ(read_locs(out, &left), locs);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(read_locs({0x00}), std::vector<Locator>{});
}

TEST(Locators, AtMost255BytesEachOnBothSides) {
  Bytes out;
  VecWriter w(out);
  std::vector<Locator> ok{locator_of_length(255)};
  ASSERT_TRUE(write_locators(w, ok));
  EXPECT_EQ(read_locs(out), ok);

  out.clear();
  auto buf = BBuf::with_capacity(400);
  std::vector<Locator> too_long{locator_of_length(256)};
  EXPECT_FALSE(write_locators(buf, too_long));

  // A length of 256 fails the read even though the bytes are there and form a locator.
  std::string text(too_long[0].as_str());
  Bytes wire{0x01, 0x80, 0x02};
  wire.insert(wire.end(), text.begin(), text.end());
  std::size_t left = 0;
  EXPECT_EQ(read_locs(wire, &left), std::unexpected(qurel::DidntRead{}));
  EXPECT_EQ(left, wire.size());
}

TEST(Locators, RefuseBadTextAndUntrustedCounts) {
  const struct {
    const char* name;
    Bytes wire;
  } cases[] = {
      {.name = "not a locator", .wire = {0x01, 0x03, 'a', 'b', 'c'}},
      {.name = "invalid UTF-8", .wire = {0x01, 0x06, 't', 'c', 'p', '/', 0xC0, 0xAF}},
      {.name = "count beyond the bytes", .wire = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {.name = "second locator missing", .wire = {0x02, 0x05, 't', 'c', 'p', '/', 'a'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t left = 0;
    EXPECT_EQ(read_locs(c.wire, &left), std::unexpected(qurel::DidntRead{}));
    EXPECT_EQ(left, c.wire.size());
  }
}

}  // namespace
