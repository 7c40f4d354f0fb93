#include <velko/transport_core/gf256.hpp>
#include <velko/transport_core/internal/gf256_kernels.hpp>

#include <qurel/result/assert.hpp>

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace velko::transport_core::gf256 {

namespace {

using internal::NibbleTable;

struct Tables {
  std::array<std::uint8_t, 510> exp{};  // exp[i] = 2^i, repeating after 255
  std::array<std::uint8_t, 256> log{};  // log[exp[i]] = i; log[0] unused
  std::array<NibbleTable, 256> nibble{};
};

constexpr Tables make_tables() {
  Tables t;
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(x);
    t.exp[i + 255] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  const auto mul = [&t](unsigned a, unsigned b) -> std::uint8_t {
    return a == 0 || b == 0 ? 0 : t.exp[t.log[a] + t.log[b]];
  };
  for (unsigned c = 0; c < 256; ++c) {
    for (unsigned k = 0; k < 16; ++k) {
      t.nibble[c][k] = mul(c, k);
      t.nibble[c][16 + k] = mul(c, k << 4);
    }
  }
  return t;
}

constexpr Tables tables = make_tables();

// ISA-L's kernels take int lengths; longer regions go in pieces of this size.
constexpr std::size_t max_piece = std::size_t{1} << 30;

unsigned char* isal_bytes(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
// ISA-L's prototypes are not const-correct; it never writes its sources or tables.
unsigned char* isal_bytes(const std::byte* p) { return const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(p)); }
unsigned char* isal_bytes(const std::uint8_t* p) { return const_cast<unsigned char*>(p); }

// The one place where regions reach ISA-L's kernels. The sanitizers cannot see inside them,
// so every length is checked here against the buffers and the kernels' minimum.
void isal_mad(std::span<std::byte> destination, std::span<const std::byte> source, const NibbleTable& table) {
  const std::size_t len = destination.size();
  QUREL_ASSERT(source.size() >= len, "an ISA-L multiply-accumulate reads no more source than there is");
  QUREL_ASSERT(len >= internal::isal_mad_min && len <= max_piece, "an ISA-L multiply-accumulate gets a length it takes");
  gf_vect_mad(static_cast<int>(len), 1, 0, isal_bytes(table.data()), isal_bytes(source.data()),
              isal_bytes(destination.data()));
}

void isal_dot(std::span<std::byte> destination, std::span<const std::uint8_t> tables_of_row,
              std::span<const std::span<const std::byte>> sources, std::size_t offset) {
  const std::size_t len = destination.size();
  QUREL_ASSERT(len >= internal::isal_dot_min && len <= max_piece, "an ISA-L dot product gets a length it takes");
  QUREL_ASSERT(tables_of_row.size() == 32 * sources.size(), "an ISA-L dot product has a table per source");
  std::array<unsigned char*, 32> pointers{};
  QUREL_ASSERT(sources.size() <= pointers.size(), "a dot product combines at most 32 sources");
  for (std::size_t i = 0; i < sources.size(); ++i) {
    QUREL_ASSERT(sources[i].size() >= offset + len, "an ISA-L dot product reads no more source than there is");
    pointers[i] = isal_bytes(sources[i].data() + offset);
  }
  gf_vect_dot_prod(static_cast<int>(len), static_cast<int>(sources.size()), isal_bytes(tables_of_row.data()),
                   pointers.data(), isal_bytes(destination.data()));
}

void xor_region(std::span<std::byte> destination, std::span<const std::byte> source) {
  std::size_t i = 0;
  for (; i + 8 <= destination.size(); i += 8) {
    std::uint64_t d, s;
    std::memcpy(&d, destination.data() + i, 8);
    std::memcpy(&s, source.data() + i, 8);
    d ^= s;
    std::memcpy(destination.data() + i, &d, 8);
  }
  for (; i < destination.size(); ++i) destination[i] ^= source[i];
}

}  // namespace

std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
  return a == 0 || b == 0 ? 0 : tables.exp[tables.log[a] + tables.log[b]];
}

std::uint8_t inverse(std::uint8_t a) {
  QUREL_ASSERT(a != 0, "only a non-zero element has an inverse");
  return tables.exp[255 - tables.log[a]];
}

std::uint8_t divide(std::uint8_t b, std::uint8_t a) { return mul(b, inverse(a)); }

const NibbleTable& internal::nibble_table(std::uint8_t c) { return tables.nibble[c]; }

void internal::mul_add_portable(std::span<std::byte> destination, std::span<const std::byte> source, std::uint8_t c) {
  const std::size_t n = std::min(destination.size(), source.size());
  if (c == 0) return;
  const NibbleTable& t = tables.nibble[c];
  auto* d = reinterpret_cast<std::uint8_t*>(destination.data());
  const auto* s = reinterpret_cast<const std::uint8_t*>(source.data());
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (std::size_t k = 0; k < 16; ++k) {
      const std::uint8_t v = s[i + k];
      d[i + k] ^= static_cast<std::uint8_t>(t[v & 0x0F] ^ t[16 + (v >> 4)]);
    }
  }
  for (; i < n; ++i) d[i] ^= mul(c, s[i]);
}

void mul_add(std::span<std::byte> destination, std::span<const std::byte> source, std::uint8_t c) {
  const std::size_t n = std::min(destination.size(), source.size());
  if (c == 0 || n == 0) return;
  if (c == 1) {
    xor_region(destination.first(n), source.first(n));
    return;
  }
  for (std::size_t at = 0; at < n;) {
    const std::size_t piece = std::min(n - at, max_piece);
    if (piece < internal::isal_mad_min) {
      internal::mul_add_portable(destination.subspan(at, piece), source.subspan(at, piece), c);
    } else {
      isal_mad(destination.subspan(at, piece), source.subspan(at, piece), tables.nibble[c]);
    }
    at += piece;
  }
}

void dot_product(std::span<std::byte> destination, std::span<const std::uint8_t> coefficients,
                 std::span<const std::span<const std::byte>> sources) {
  QUREL_ASSERT(coefficients.size() == sources.size(), "a dot product has one coefficient per source");
  QUREL_ASSERT(sources.size() <= 32, "a dot product combines at most 32 sources");
  const std::size_t n = destination.size();
  for (const auto& source : sources) QUREL_ASSERT(source.size() >= n, "every source of a dot product is long enough");
  if (sources.empty() || n < internal::isal_dot_min) {
    std::ranges::fill(destination, std::byte{0});
    for (std::size_t i = 0; i < sources.size(); ++i) internal::mul_add_portable(destination, sources[i], coefficients[i]);
    return;
  }
  std::array<std::uint8_t, 32 * 32> row_tables;
  for (std::size_t i = 0; i < coefficients.size(); ++i) {
    std::memcpy(row_tables.data() + 32 * i, tables.nibble[coefficients[i]].data(), 32);
  }
  const auto row = std::span<const std::uint8_t>(row_tables).first(32 * coefficients.size());
  for (std::size_t at = 0; at < n;) {
    std::size_t piece = std::min(n - at, max_piece);
    // Keep the last piece within ISA-L's reach: split what remains in two.
    if (n - at - piece != 0 && n - at - piece < internal::isal_dot_min) piece -= internal::isal_dot_min;
    isal_dot(destination.subspan(at, piece), row, sources, at);
    at += piece;
  }
}

}  // namespace velko::transport_core::gf256
