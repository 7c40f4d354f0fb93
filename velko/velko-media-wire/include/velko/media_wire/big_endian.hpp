// Big-endian reads and writes of the unsigned integers in the media formats (chunk headers,
// whole frames, NACKs, repair bodies): the one pair of helpers every reader and writer uses.
// Callers check the length first; the helpers read or write exactly sizeof(T) bytes at the
// front of the span they are given.
// Thread safety: pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace velko::media_wire {

template <typename T>
  requires std::is_unsigned_v<T>
constexpr T read_be(std::span<const std::byte> at) {
  if !consteval {
    // One load and a byte swap: these run for every chunk received.
    T value;
    std::memcpy(&value, at.data(), sizeof(T));
    if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) value = std::byteswap(value);
    return value;
  }
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | std::to_integer<T>(at[i]));
  return value;
}

template <typename T>
  requires std::is_unsigned_v<T>
constexpr void write_be(std::span<std::byte> at, T value) {
  if !consteval {
    // A byte swap and one store, as read_be: a repair body writes 32 lengths.
    if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) value = std::byteswap(value);
    std::memcpy(at.data(), &value, sizeof(T));
    return;
  }
  for (std::size_t i = sizeof(T); i-- > 0;) {
    at[i] = static_cast<std::byte>(value & 0xFF);
    value = static_cast<T>(value >> 8);
  }
}

}  // namespace velko::media_wire
