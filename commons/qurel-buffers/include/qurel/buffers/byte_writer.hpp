// ByteWriter: what the codec needs of a writer (BBuf, VecWriter, QBufWriter). A write either
// writes all it was given or fails with DidntWrite having written nothing.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qslice.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qurel::buffers {

template <class W>
concept ByteWriter = requires(W& w, const W& cw, std::uint8_t b, std::span<const std::uint8_t> bytes,
                              const QSlice& slice) {
  { cw.remaining() } -> std::same_as<std::size_t>;
  { w.write_u8(b) } -> std::same_as<WriteResult>;
  { w.write_exact(bytes) } -> std::same_as<WriteResult>;
  { w.write_slice(slice) } -> std::same_as<WriteResult>;
};

}  // namespace qurel::buffers
