// ByteReader: what the codec needs of a reader (QSliceReader, QBufReader). Every read either
// consumes exactly what it returns or fails with DidntRead; mark()/rewind() restore a position.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qurel::buffers {

template <class R>
concept ByteReader = requires(R& r, const R& cr, std::span<std::uint8_t> out, std::size_t n, QBuf& buf) {
  { cr.remaining() } -> std::same_as<std::size_t>;
  { r.read_u8() } -> std::same_as<ReadResult<std::uint8_t>>;
  { cr.peek_u8() } -> std::same_as<ReadResult<std::uint8_t>>;
  { r.read_exact(out) } -> std::same_as<ReadResult<void>>;
  { r.skip(n) } -> std::same_as<ReadResult<void>>;
  { r.read_slice(n) } -> std::same_as<ReadResult<QSlice>>;
  { r.read_qbuf(n) } -> std::same_as<ReadResult<QBuf>>;
  { r.read_into(buf, n) } -> std::same_as<ReadResult<void>>;
  { cr.contiguous_rest() } -> std::same_as<std::span<const std::uint8_t>>;
  r.rewind(cr.mark());
};

}  // namespace qurel::buffers
