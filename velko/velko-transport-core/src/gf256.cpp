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

const std::uint8_t* tables_of(std::uint8_t c) { return tables.nibble[c].data(); }

// The places where regions reach ISA-L's kernels (here and in the multi-output forms below).
// The sanitizers cannot see inside them, so every length is checked against the buffers and
// the kernels' minimum before the call.
void isal_mad(std::span<std::byte> destination, std::span<const std::byte> source, const NibbleTable& table) {
  const std::size_t len = destination.size();
  QUREL_ASSERT(source.size() >= len, "an ISA-L multiply-accumulate reads no more source than there is");
  QUREL_ASSERT(len >= internal::isal_mad_min && len <= max_piece, "an ISA-L multiply-accumulate gets a length it takes");
  gf_vect_mad(static_cast<int>(len), 1, 0, isal_bytes(table.data()), isal_bytes(source.data()),
              isal_bytes(destination.data()));
}

// The tables of one pass hold 32 bytes per (row, source); rows go in groups that keep them on
// the stack.
constexpr std::size_t max_sources = 32;
constexpr std::size_t rows_per_pass = 16;

// Splits [0, n) into pieces ISA-L takes: at most max_piece bytes, none shorter than `min` unless
// n itself is (the last two share what remains).
template <class F>
void for_each_piece(std::size_t n, std::size_t min, F&& f) {
  for (std::size_t at = 0; at < n;) {
    std::size_t piece = std::min(n - at, max_piece);
    if (n - at - piece != 0 && n - at - piece < min) piece -= min;
    f(at, piece);
    at += piece;
  }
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
  if (n < internal::isal_mad_min) {
    internal::mul_add_portable(destination.first(n), source.first(n), c);
    return;
  }
  for_each_piece(n, internal::isal_mad_min, [&](std::size_t at, std::size_t piece) {
    isal_mad(destination.subspan(at, piece), source.subspan(at, piece), tables.nibble[c]);
  });
}

void dot_products(std::span<const std::span<std::byte>> destinations, std::span<const std::uint8_t> rows,
                  std::span<const std::span<const std::byte>> sources) {
  const std::size_t k = sources.size();
  QUREL_ASSERT(k <= max_sources, "a dot product combines at most 32 sources");
  QUREL_ASSERT(rows.size() == destinations.size() * k, "a dot product has one row of coefficients per destination");
  if (destinations.empty()) return;
  const std::size_t n = destinations.front().size();
  for (const auto& d : destinations) QUREL_ASSERT(d.size() == n, "the destinations of a dot product have one length");
  for (const auto& source : sources) QUREL_ASSERT(source.size() >= n, "every source of a dot product is long enough");
  if (k == 0 || n < internal::isal_multi_min) {
    for (std::size_t r = 0; r < destinations.size(); ++r) {
      std::ranges::fill(destinations[r], std::byte{0});
      for (std::size_t i = 0; i < k; ++i) internal::mul_add_portable(destinations[r], sources[i], rows[r * k + i]);
    }
    return;
  }
  // Left uninitialised: each pass fills what it uses (zeroing them costs more than a short pass).
  std::array<unsigned char*, max_sources> in;
  std::array<unsigned char*, rows_per_pass> out;
  std::array<unsigned char, 32 * max_sources * rows_per_pass> tables;
  for (std::size_t first = 0; first < destinations.size(); first += rows_per_pass) {
    const std::size_t count = std::min(rows_per_pass, destinations.size() - first);
    ec_init_tables(static_cast<int>(k), static_cast<int>(count), isal_bytes(rows.data() + first * k), tables.data());
    for_each_piece(n, internal::isal_multi_min, [&](std::size_t at, std::size_t piece) {
      for (std::size_t i = 0; i < k; ++i) in[i] = isal_bytes(sources[i].data() + at);
      for (std::size_t r = 0; r < count; ++r) out[r] = isal_bytes(destinations[first + r].data() + at);
      ec_encode_data(static_cast<int>(piece), static_cast<int>(k), static_cast<int>(count), tables.data(), in.data(),
                     out.data());
    });
  }
}

void mul_add_rows(std::span<const std::span<std::byte>> destinations, std::span<const std::uint8_t> coefficients,
                  std::span<const std::byte> source) {
  QUREL_ASSERT(coefficients.size() == destinations.size(), "a multiply-accumulate has one coefficient per destination");
  const std::size_t n = source.size();
  for (const auto& d : destinations) QUREL_ASSERT(d.size() >= n, "every destination of a multiply-accumulate is long enough");
  if (n < internal::isal_multi_min) {
    for (std::size_t r = 0; r < destinations.size(); ++r) mul_add(destinations[r], source, coefficients[r]);
    return;
  }
  // ISA-L's layout for one source (k = 1): one 32-byte table per row, taken from ours (the same
  // tables, held once as constants).
  std::array<unsigned char*, rows_per_pass> out;  // uninitialised, as above
  std::array<unsigned char, 32 * rows_per_pass> tables;
  for (std::size_t first = 0; first < destinations.size(); first += rows_per_pass) {
    const std::size_t count = std::min(rows_per_pass, destinations.size() - first);
    for (std::size_t r = 0; r < count; ++r) std::memcpy(tables.data() + 32 * r, tables_of(coefficients[first + r]), 32);
    for_each_piece(n, internal::isal_multi_min, [&](std::size_t at, std::size_t piece) {
      for (std::size_t r = 0; r < count; ++r) out[r] = isal_bytes(destinations[first + r].data() + at);
      ec_encode_data_update(static_cast<int>(piece), 1, static_cast<int>(count), 0, tables.data(),
                            isal_bytes(source.data() + at), out.data());
    });
  }
}

}  // namespace velko::transport_core::gf256
