// GF(256), the field of the repair coder: bytes with XOR as addition and multiplication modulo
// x^8 + x^4 + x^3 + x^2 + 1 (0x11D), generator 2, through log and exp tables. Besides the
// element operations, the region operations that coding runs on: destination XOR= c * source,
// and the dot product of several sources with a row of coefficients. Long regions run on
// ISA-L's kernels (chosen by ISA-L for the CPU at run time), short ones on a portable kernel.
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

// destination = sum over i of coefficients[i] * sources[i], over destination's bytes; every
// source holds at least that many bytes (an invariant), and there are as many sources as
// coefficients. Overwrites destination.
void dot_product(std::span<std::byte> destination, std::span<const std::uint8_t> coefficients,
                 std::span<const std::span<const std::byte>> sources);

}  // namespace velko::transport_core::gf256
