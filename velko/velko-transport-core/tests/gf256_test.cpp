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

// A window's dot product equals the sum of one multiply-accumulate per source, on the short
// (portable) and the long (ISA-L) path; ISA-L's own base code agrees.
TEST(Gf256, DotProductIsTheSumOfMultiplyAccumulates) {
  std::mt19937 rng(11);
  for (std::size_t count : {1, 2, 7, 16, 32}) {
    for (std::size_t len : {0, 1, 31, 32, 33, 64, 100, 1072, 1200}) {
      std::vector<Bytes> sources;
      std::vector<std::span<const std::byte>> views;
      std::vector<std::uint8_t> coefficients;
      std::vector<unsigned char> tables;
      std::vector<unsigned char*> pointers;
      for (std::size_t i = 0; i < count; ++i) sources.push_back(random_bytes(rng, len + (rng() % 3)));
      for (std::size_t i = 0; i < count; ++i) {
        coefficients.push_back(static_cast<std::uint8_t>(rng() & 0xFF));
        views.emplace_back(sources[i]);
        pointers.push_back(raw(sources[i].data()));
        const auto& t = gf256::internal::nibble_table(coefficients.back());
        tables.insert(tables.end(), t.begin(), t.end());
      }
      Bytes expected(len, std::byte{0});
      for (std::size_t i = 0; i < count; ++i) per_byte(expected, sources[i], coefficients[i]);

      Bytes ours = random_bytes(rng, len);  // overwritten
      gf256::dot_product(ours, coefficients, views);
      EXPECT_EQ(ours, expected) << count << " sources of " << len;
      Bytes base(len);
      gf_vect_dot_prod_base(static_cast<int>(len), static_cast<int>(count), tables.data(), pointers.data(), raw(base.data()));
      EXPECT_EQ(base, expected) << count << " sources of " << len;
    }
  }
}

}  // namespace
