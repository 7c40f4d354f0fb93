// Qurel080: the protocol's primitive encodings, used by every message codec.
//  - varint: LEB128, 7 bits a byte, least significant group first, 0x80 when another byte
//    follows, at most 9 bytes, the ninth carrying 8 bits (so 2^64-1 is FF x 9). Non-minimal
//    encodings are accepted on read.
//  - byte strings: a varint count, then the bytes; text is UTF-8, checked on read.
// Readers fail with DidntRead and leave the reader where it was; writers fail with DidntWrite.
// A count read off the wire is checked against the bytes that remain before anything is
// allocated for it.
#pragma once

#include <qurel/buffers/byte_reader.hpp>
#include <qurel/buffers/byte_writer.hpp>
#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/protocol/utf8.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::codec {

using buffers::ByteReader;
using buffers::ByteWriter;
using buffers::didnt_read;
using buffers::didnt_write;
using buffers::QBuf;
using buffers::QSlice;
using buffers::ReadResult;
using buffers::WriteResult;

struct Qurel080 {
  static constexpr std::size_t kVarintMaxLen = 9;

  // Bytes the varint form of `v` takes (1 to 9).
  static constexpr std::size_t varint_len(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80 && n < kVarintMaxLen) {
      v >>= 7;
      ++n;
    }
    return n;
  }

  // Encodes `v` into `out` (room for 9 bytes); returns the length.
  static std::size_t encode_varint(std::uint64_t v, std::uint8_t* out) {
    std::size_t n = 0;
    while (v >= 0x80 && n < kVarintMaxLen - 1) {
      out[n++] = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(v);  // the ninth byte keeps all 8 bits
    return n;
  }

  template <ByteWriter W>
  static WriteResult write_varint(W& w, std::uint64_t v) {
    if (v < 0x80) return w.write_u8(static_cast<std::uint8_t>(v));
    std::array<std::uint8_t, kVarintMaxLen> bytes;
    return w.write_exact(std::span<const std::uint8_t>(bytes.data(), encode_varint(v, bytes.data())));
  }

  template <ByteReader R>
  static ReadResult<std::uint64_t> read_varint(R& r) {
    // Most varints (lengths, ids, small counts) are one byte: that case stays small enough
    // to be inlined into every decoder.
    auto first = r.peek_u8();
    if (first && *first < 0x80) {
      (void)r.skip(1);
      return *first;
    }
    return read_varint_long(r);
  }

  template <ByteReader R>
  static ReadResult<std::uint64_t> read_varint_long(R& r) {
    auto rest = r.contiguous_rest();
    if (rest.size() >= kVarintMaxLen) {
      // Fast path: the whole varint lies in the current slice.
      std::uint64_t v = 0;
      std::size_t i = 0;
      for (; i < kVarintMaxLen - 1; ++i) {
        v |= std::uint64_t{static_cast<std::uint8_t>(rest[i] & 0x7F)} << (7 * i);
        if ((rest[i] & 0x80) == 0) {
          (void)r.skip(i + 1);
          return v;
        }
      }
      v |= std::uint64_t{rest[i]} << 56;
      (void)r.skip(kVarintMaxLen);
      return v;
    }
    auto mark = r.mark();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < kVarintMaxLen; ++i) {
      auto b = r.read_u8();
      if (!b) {
        r.rewind(mark);
        return didnt_read();
      }
      if (i == kVarintMaxLen - 1) return v | (std::uint64_t{*b} << 56);
      v |= std::uint64_t{static_cast<std::uint8_t>(*b & 0x7F)} << (7 * i);
      if ((*b & 0x80) == 0) return v;
    }
    return v;  // not reached: the ninth byte always ends the loop
  }

  // A varint of which only the low bits of T are kept (fields defined that way on the wire).
  template <std::unsigned_integral T, ByteReader R>
  static ReadResult<T> read_varint_low(R& r) {
    auto v = read_varint(r);
    if (!v) return didnt_read();
    return static_cast<T>(*v);
  }

  // Fixed-width little-endian integers.
  template <std::unsigned_integral T, ByteWriter W>
  static WriteResult write_le(W& w, T v) {
    std::array<std::uint8_t, sizeof(T)> bytes;
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return w.write_exact(bytes);
  }
  template <std::unsigned_integral T, ByteReader R>
  static ReadResult<T> read_le(R& r) {
    std::array<std::uint8_t, sizeof(T)> bytes;
    if (!r.read_exact(bytes)) return didnt_read();
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{bytes[i]} << (8 * i));
    return v;
  }

  // Length-prefixed bytes. Fails without writing when the writer has no room for all of it.
  template <ByteWriter W>
  static WriteResult write_bytes(W& w, std::span<const std::uint8_t> bytes) {
    if (w.remaining() < varint_len(bytes.size()) + bytes.size()) return didnt_write();
    if (!write_varint(w, bytes.size())) return didnt_write();
    return w.write_exact(bytes);
  }
  template <ByteWriter W>
  static WriteResult write_str(W& w, std::string_view text) {
    return write_bytes(w, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // A length-prefixed payload: its slices are handed to the writer as slices, so a QBuf
  // writer appends them by reference.
  template <ByteWriter W>
  static WriteResult write_qbuf(W& w, const QBuf& buf) {
    // The usual payload is one slice: no loop to sum the lengths and none to write them.
    if (buf.slices().size() == 1) {
      const QSlice& only = buf.slices().front();
      if (w.remaining() < varint_len(only.len()) + only.len()) return didnt_write();
      if (!write_varint(w, only.len())) return didnt_write();
      return w.write_slice(only);
    }
    const std::size_t len = buf.len();
    if (w.remaining() < varint_len(len) + len) return didnt_write();
    if (!write_varint(w, len)) return didnt_write();
    for (const auto& s : buf.slices()) {
      if (!w.write_slice(s)) return didnt_write();
    }
    return {};
  }

  // The count of a length-prefixed field, checked against what remains (nothing is read
  // when it does not fit) and against `max`.
  template <ByteReader R>
  static ReadResult<std::size_t> read_len(R& r, std::uint64_t max = std::numeric_limits<std::size_t>::max()) {
    auto mark = r.mark();
    auto n = read_varint(r);
    if (!n || *n > max || *n > r.remaining()) {
      r.rewind(mark);
      return didnt_read();
    }
    return static_cast<std::size_t>(*n);
  }

  // Length-prefixed bytes copied into a new vector; a count above `max` fails.
  template <ByteReader R>
  static ReadResult<std::vector<std::uint8_t>> read_bytes_vec(
      R& r, std::uint64_t max = std::numeric_limits<std::size_t>::max()) {
    auto n = read_len(r, max);
    if (!n) return didnt_read();
    std::vector<std::uint8_t> out(*n);
    if (!r.read_exact(out)) return didnt_read();  // not reached: read_len checked the count
    return out;
  }
  // Length-prefixed bytes as one slice: shares the input's buffer unless the bytes straddle
  // slices of a multi-slice input.
  template <ByteReader R>
  static ReadResult<QSlice> read_bytes_slice(R& r, std::uint64_t max = std::numeric_limits<std::size_t>::max()) {
    auto n = read_len(r, max);
    if (!n) return didnt_read();
    return r.read_slice(*n);
  }
  // A length-prefixed payload as a QBuf of sub-slices of the input; never copies.
  template <ByteReader R>
  static ReadResult<QBuf> read_qbuf(R& r) {
    auto n = read_len(r);
    if (!n) return didnt_read();
    return r.read_qbuf(*n);
  }
  // Length-prefixed UTF-8 text; invalid UTF-8 fails (and consumes nothing).
  template <ByteReader R>
  static ReadResult<std::string> read_string(R& r, std::uint64_t max = std::numeric_limits<std::size_t>::max()) {
    auto mark = r.mark();
    auto n = read_len(r, max);
    if (!n) return didnt_read();
    std::string out(*n, '\0');
    auto dst = std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    if (!r.read_exact(dst) || !protocol::is_valid_utf8(dst)) {
      r.rewind(mark);
      return didnt_read();
    }
    return out;
  }
};

}  // namespace qurel::codec
