// The field and its region operations, each path held against ISA-L and the per-byte rule.
#include <velko/transport_core/gf256.hpp>
#include <velko/transport_core/internal/gf256_kernels.hpp>

#include <isa-l/erasure_code.h>
#include <isa-l/gf_vect_mul.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace velko::transport_core;
using Bytes = std::vector<std::byte>;

unsigned char* raw(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xFF);
  return out;
}

// destination ^= c * source, one byte at a time through the field's multiply.
void per_byte(std::span<std::byte> destination, std::span<const std::byte> source, std::uint8_t c) {
  for (std::size_t i = 0; i < std::min(destination.size(), source.size()); ++i) {
    destination[i] ^= static_cast<std::byte>(gf256::mul(c, std::to_integer<std::uint8_t>(source[i])));
  }
}

TEST(Gf256, MultiplyMatchesIsaLOnEveryPair) {
  int mismatches = 0;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      mismatches += gf256::mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)) !=
                    gf_mul(static_cast<unsigned char>(a), static_cast<unsigned char>(b));
    }
  }
  EXPECT_EQ(mismatches, 0);
  for (int a = 1; a < 256; ++a) {
    const auto x = static_cast<std::uint8_t>(a);
    ASSERT_EQ(gf256::inverse(x), gf_inv(x)) << a;
    ASSERT_EQ(gf256::mul(x, gf256::inverse(x)), 1) << a;
    ASSERT_EQ(gf256::divide(gf256::mul(x, 0x53), x), 0x53) << a;
  }
}

TEST(Gf256, NibbleTablesAreIsaLsTables) {
  for (int c = 0; c < 256; ++c) {
    unsigned char table[32];
    gf_vect_mul_init(static_cast<unsigned char>(c), table);
    const auto& ours = gf256::internal::nibble_table(static_cast<std::uint8_t>(c));
    ASSERT_TRUE(std::equal(ours.begin(), ours.end(), table)) << c;
  }
}

// Every region path against the per-byte rule, over lengths 0..300 at start offsets 0..63.
TEST(Gf256, RegionPathsMatchThePerByteRule) {
  std::mt19937 rng(7);
  constexpr std::size_t max_len = 300;
  const Bytes source_area = random_bytes(rng, 64 + max_len);
  const Bytes dest_area = random_bytes(rng, 64 + max_len);
  for (std::size_t len = 0; len <= max_len; ++len) {
    for (std::size_t offset = 0; offset < 64; ++offset) {
      const std::uint8_t c = offset < 2 ? static_cast<std::uint8_t>(offset) : static_cast<std::uint8_t>(rng() & 0xFF);
      const auto source = std::span(source_area).subspan(offset, len);
      Bytes expected = dest_area;
      per_byte(std::span(expected).subspan(offset, len), source, c);

      Bytes portable = dest_area;
      gf256::internal::mul_add_portable(std::span(portable).subspan(offset, len), source, c);
      Bytes dispatched = dest_area;
      gf256::mul_add(std::span(dispatched).subspan(offset, len), source, c);
      Bytes base = dest_area;
      gf_vect_mad_base(static_cast<int>(len), 1, 0, const_cast<unsigned char*>(gf256::internal::nibble_table(c).data()),
                       const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(source.data())),
                       raw(base.data() + offset));
      ASSERT_EQ(portable, expected) << "portable, len " << len << " offset " << offset;
      ASSERT_EQ(dispatched, expected) << "dispatch, len " << len << " offset " << offset;
      ASSERT_EQ(base, expected) << "ISA-L base, len " << len << " offset " << offset;
      if (len >= gf256::internal::isal_mad_min) {
        Bytes isal = dest_area;
        gf_vect_mad(static_cast<int>(len), 1, 0, const_cast<unsigned char*>(gf256::internal::nibble_table(c).data()),
                    const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(source.data())),
                    raw(isal.data() + offset));
        ASSERT_EQ(isal, expected) << "ISA-L dispatch, len " << len << " offset " << offset;
      }
    }
  }
}

TEST(Gf256, RegionOperationsStopAtTheShorterBuffer) {
  std::mt19937 rng(3);
  const Bytes source = random_bytes(rng, 200);
  for (std::size_t dest_len : {0, 10, 63, 64, 100, 199, 250}) {
    Bytes dest = random_bytes(rng, dest_len);
    Bytes expected = dest;
    per_byte(expected, source, 0x8E);
    gf256::mul_add(dest, source, 0x8E);
    EXPECT_EQ(dest, expected) << dest_len;
  }
}

// The multi-output forms against one per-byte multiply-accumulate per (row, source), on the
// short (portable) and the long (ISA-L) path, with more rows than one ISA-L pass takes; ISA-L's
// own base code agrees on the dot products.
TEST(Gf256, MultiOutputFormsAreSumsOfMultiplyAccumulates) {
  std::mt19937 rng(11);
  for (std::size_t count : {1, 2, 7, 16, 32}) {
    for (std::size_t rows : {1, 2, 5, 17}) {
      for (std::size_t len : {0, 1, 31, 63, 64, 100, 1072, 1200}) {
        SCOPED_TRACE(testing::Message() << count << " sources, " << rows << " rows of " << len << " bytes");
        std::vector<Bytes> sources;
        std::vector<std::span<const std::byte>> views;
        std::vector<unsigned char*> pointers;
        for (std::size_t i = 0; i < count; ++i) sources.push_back(random_bytes(rng, len + (rng() % 3)));
        for (auto& source : sources) {
          views.emplace_back(source);
          pointers.push_back(raw(source.data()));
        }
        std::vector<std::uint8_t> matrix(rows * count);
        for (auto& c : matrix) c = static_cast<std::uint8_t>(rng() & 0xFF);
        matrix[0] = 0;
        if (matrix.size() > 1) matrix[1] = 1;

        std::vector<Bytes> expected(rows, Bytes(len, std::byte{0}));
        std::vector<Bytes> ours(rows), base(rows, Bytes(len));
        std::vector<std::span<std::byte>> outputs;
        for (std::size_t r = 0; r < rows; ++r) {
          for (std::size_t i = 0; i < count; ++i) per_byte(expected[r], sources[i], matrix[r * count + i]);
          ours[r] = random_bytes(rng, len);  // overwritten
          outputs.emplace_back(ours[r]);
        }
        gf256::dot_products(outputs, matrix, views);
        EXPECT_EQ(ours, expected);

        std::vector<unsigned char> tables(32 * count * rows);
        ec_init_tables(static_cast<int>(count), static_cast<int>(rows), matrix.data(), tables.data());
        std::vector<unsigned char*> base_pointers;
        for (auto& b : base) base_pointers.push_back(raw(b.data()));
        ec_encode_data_base(static_cast<int>(len), static_cast<int>(count), static_cast<int>(rows), tables.data(),
                            pointers.data(), base_pointers.data());
        EXPECT_EQ(base, expected);

        // The same sums one source at a time, into destinations longer than the sources read.
        std::vector<Bytes> accumulated(rows, Bytes(len, std::byte{0}));
        std::vector<std::span<std::byte>> sums;
        for (auto& a : accumulated) {
          a.insert(a.end(), 5, std::byte{0x5A});
          sums.emplace_back(a);
        }
        for (std::size_t i = 0; i < count; ++i) {
          std::vector<std::uint8_t> column(rows);
          for (std::size_t r = 0; r < rows; ++r) column[r] = matrix[r * count + i];
          gf256::mul_add_rows(sums, column, std::span(sources[i]).first(len));
        }
        for (std::size_t r = 0; r < rows; ++r) {
          EXPECT_TRUE(std::equal(expected[r].begin(), expected[r].end(), accumulated[r].begin())) << "row " << r;
          EXPECT_EQ(Bytes(accumulated[r].begin() + static_cast<std::ptrdiff_t>(len), accumulated[r].end()),
                    Bytes(5, std::byte{0x5A}))
              << "row " << r << " past the source";
        }
      }
    }
  }
}

}  // namespace
