// The machinery under gf256.hpp, public so that the library's tests and benchmarks can hold
// each path against the others: the per-constant nibble tables (laid out as ISA-L's 32-byte
// table: c times the sixteen low nibbles, then times the sixteen high nibbles) and the
// portable kernel.
// Thread safety: pure functions; the tables are constant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velko::transport_core::gf256::internal {

using NibbleTable = std::array<std::uint8_t, 32>;

const NibbleTable& nibble_table(std::uint8_t c);

// mul_add without ISA-L: the nibble tables sixteen bytes at a time, the log/exp rule for the
// tail.
void mul_add_portable(std::span<std::byte> destination, std::span<const std::byte> source, std::uint8_t c);

// The shortest regions ISA-L's kernels take; shorter ones run on the portable kernel.
inline constexpr std::size_t isal_mad_min = 64;
inline constexpr std::size_t isal_multi_min = 64;  // the multi-output dot products and updates

}  // namespace velko::transport_core::gf256::internal
