// BufferMap: a GStreamer buffer mapped for reading, unmapped on destruction.
// The bytes stay valid while the BufferMap lives; it keeps its own reference to the buffer.
// Thread safety: one thread at a time.
#pragma once

#include <velko/gst/handle.hpp>

#include <qurel/result/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace velko::gst {

class BufferMap {
 public:
  // Errors: "Failed to map buffer readable".
  static qurel::QResult<BufferMap> read(GstBuffer* buffer);

  BufferMap(BufferMap&& other) noexcept;
  BufferMap& operator=(BufferMap&&) = delete;
  BufferMap(const BufferMap&) = delete;
  BufferMap& operator=(const BufferMap&) = delete;
  ~BufferMap();

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  BufferMap() = default;
  Buffer buffer_;
  std::span<const std::uint8_t> bytes_;
  // GstMapInfo, kept opaque so that this header needs no GStreamer header.
  alignas(void*) unsigned char info_[128] = {};
  bool mapped_ = false;
};

}  // namespace velko::gst
