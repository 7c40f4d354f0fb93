// Qurel080Bounded<T>: the varint and byte-string forms of Qurel080 for fields of width T.
// A read fails when the value (or the count) exceeds T's maximum; a write fails above it.
// Fields that instead keep the low bits of a wider value use Qurel080::read_varint_low.
#pragma once

#include <qurel/codec/qurel080.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::codec {

template <std::unsigned_integral T>
struct Qurel080Bounded {
  static constexpr std::uint64_t kMax = std::numeric_limits<T>::max();

  template <ByteWriter W>
  static WriteResult write(W& w, std::uint64_t v) {
    if (v > kMax) return didnt_write();
    return Qurel080::write_varint(w, v);
  }
  template <ByteReader R>
  static ReadResult<T> read(R& r) {
    auto mark = r.mark();
    auto v = Qurel080::read_varint(r);
    if (!v || *v > kMax) {
      r.rewind(mark);
      return didnt_read();
    }
    return static_cast<T>(*v);
  }

  template <ByteWriter W>
  static WriteResult write_bytes(W& w, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMax) return didnt_write();
    return Qurel080::write_bytes(w, bytes);
  }
  template <ByteWriter W>
  static WriteResult write_str(W& w, std::string_view text) {
    if (text.size() > kMax) return didnt_write();
    return Qurel080::write_str(w, text);
  }
  template <ByteReader R>
  static ReadResult<std::vector<std::uint8_t>> read_bytes_vec(R& r) {
    return Qurel080::read_bytes_vec(r, kMax);
  }
  template <ByteReader R>
  static ReadResult<QSlice> read_bytes_slice(R& r) {
    return Qurel080::read_bytes_slice(r, kMax);
  }
  template <ByteReader R>
  static ReadResult<std::string> read_string(R& r) {
    return Qurel080::read_string(r, kMax);
  }
};

}  // namespace qurel::codec
