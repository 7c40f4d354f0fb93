#include <velko/gst/buffer_map.hpp>

#include <gst/gst.h>

#include <cstring>
#include <new>

namespace velko::gst {

static_assert(sizeof(GstMapInfo) <= 128 && alignof(GstMapInfo) <= alignof(void*),
              "BufferMap's storage holds a GstMapInfo");

qurel::QResult<BufferMap> BufferMap::read(GstBuffer* buffer) {
  BufferMap map;
  auto* info = new (map.info_) GstMapInfo{};
  if (buffer == nullptr || gst_buffer_map(buffer, info, GST_MAP_READ) == FALSE) {
    return std::unexpected(qurel::QError("Failed to map buffer readable"));
  }
  map.buffer_ = Buffer::borrow(buffer);
  map.bytes_ = std::span<const std::uint8_t>(info->data, info->size);
  map.mapped_ = true;
  return map;
}

BufferMap::BufferMap(BufferMap&& other) noexcept
    : buffer_(std::move(other.buffer_)), bytes_(other.bytes_), mapped_(std::exchange(other.mapped_, false)) {
  // The map info names the memory and the mapped address, never itself: a byte copy moves it.
  std::memcpy(info_, other.info_, sizeof(info_));
}

BufferMap::~BufferMap() {
  if (mapped_) {
    gst_buffer_unmap(buffer_.get(), std::launder(reinterpret_cast<GstMapInfo*>(info_)));
  }
}

}  // namespace velko::gst
