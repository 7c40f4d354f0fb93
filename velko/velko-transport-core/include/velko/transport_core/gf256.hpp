// GF(256), the field of the repair coder: bytes with XOR as addition and multiplication modulo
// x^8 + x^4 + x^3 + x^2 + 1 (0x11D), generator 2, through log and exp tables. Besides the
// element operations, the region operations that coding runs on: destination XOR= c * source,
// and, for several outputs in one pass over the sources, the dot products with rows of
// coefficients and the multiply-accumulate of one source into several destinations. Long
// regions run on ISA-L's kernels (chosen by ISA-L for the CPU at run time), short ones on a
// portable kernel.
// Thread safety: pure functions; regions must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velko::transport_core::gf256 {

std::uint8_t mul(std::uint8_t a, std::uint8_t b);
// The inverse of a non-zero element (0 is an invariant failure).
std::uint8_t inverse(std::uint8_t a);
// b / a for a non-zero a.
std::uint8_t divide(std::uint8_t b, std::uint8_t a);

// destination[i] ^= c * source[i] over the first min(destination, source) bytes: a plain XOR
// for c = 1, nothing for c = 0.
void mul_add(std::span<std::byte> destination, std::span<const std::byte> source, std::uint8_t c);

// The multi-output forms, one pass over the sources for every output (ISA-L's multi-output
// kernels on long regions):
//
// destinations[r] = sum over i of rows[r * sources.size() + i] * sources[i], over n bytes, where
// n is the destinations' common length; every source holds at least n bytes, there are at most
// 32 sources and rows holds one row of coefficients per destination (invariants). Overwrites the
// destinations.
void dot_products(std::span<const std::span<std::byte>> destinations, std::span<const std::uint8_t> rows,
                  std::span<const std::span<const std::byte>> sources);

// destinations[r] ^= coefficients[r] * source over the source's bytes; every destination holds
// at least that many and there is one coefficient per destination (invariants).
void mul_add_rows(std::span<const std::span<std::byte>> destinations, std::span<const std::uint8_t> coefficients,
                  std::span<const std::byte> source);

}  // namespace velko::transport_core::gf256
