#include <velko/platform/apple_media.hpp>

#include <qurel/result/assert.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velko::platform {

namespace detail::apple_media {

constexpr std::size_t kRowAlignment = 64;

std::atomic<std::int64_t> live_buffers{0};

// bytes = round_up(width, 64) × rows, or false when it overflows.
bool padded_plane(std::size_t row_bytes, std::size_t rows, std::size_t& bytes_per_row, std::size_t& bytes) {
  if (row_bytes > SIZE_MAX - (kRowAlignment - 1)) return false;
  bytes_per_row = (row_bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  return !__builtin_mul_overflow(bytes_per_row, rows, &bytes);
}

}  // namespace detail::apple_media

class PixelBufferObject {
 public:
  struct Plane {
    std::size_t width;  // samples (luma) or pairs (chroma)
    std::size_t height;
    std::size_t bytes_per_row;
    std::size_t offset;
  };

  PixelBufferObject(std::size_t width, std::size_t height, Plane luma, Plane chroma, std::byte* data)
      : width_(width), height_(height), planes_{luma, chroma}, data_(data) {
    detail::apple_media::live_buffers.fetch_add(1, std::memory_order_relaxed);
  }
  PixelBufferObject(const PixelBufferObject&) = delete;
  PixelBufferObject& operator=(const PixelBufferObject&) = delete;
  ~PixelBufferObject() {
    std::free(data_);
    detail::apple_media::live_buffers.fetch_sub(1, std::memory_order_relaxed);
  }

  void retain() { references_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    // The last release must see every write made through the other references.
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  CVReturn lock(CVOptionFlags flags) {
    locks(flags).fetch_add(1, std::memory_order_acquire);
    return kCVReturnSuccess;
  }
  CVReturn unlock(CVOptionFlags flags) {
    auto& count = locks(flags);
    int held = count.load(std::memory_order_relaxed);
    do {
      if (held == 0) return kCVReturnError;
    } while (!count.compare_exchange_weak(held, held - 1, std::memory_order_release, std::memory_order_relaxed));
    return kCVReturnSuccess;
  }

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  const Plane* plane(std::size_t index) const { return index < 2 ? &planes_[index] : nullptr; }
  void* base_address(std::size_t index) const {
    if (index >= 2 || read_locks_.load(std::memory_order_relaxed) + write_locks_.load(std::memory_order_relaxed) == 0) {
      return nullptr;
    }
    return data_ + planes_[index].offset;
  }

 private:
  const std::size_t width_;
  const std::size_t height_;
  const Plane planes_[2];
  std::byte* const data_;
  std::atomic<std::int64_t> references_{1};
  // Atomic so that two holders of a reference may each take a read-only lock.
  std::atomic<int> read_locks_{0};
  std::atomic<int> write_locks_{0};

  std::atomic<int>& locks(CVOptionFlags flags) {
    return (flags & kCVPixelBufferLock_ReadOnly) != 0 ? read_locks_ : write_locks_;
  }
};

CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, std::size_t width, std::size_t height, OSType format,
                             CFDictionaryRef attributes, CVPixelBufferRef* out) {
  using detail::apple_media::padded_plane;
  if (out == nullptr) return kCVReturnInvalidArgument;
  *out = nullptr;
  if (allocator != nullptr || attributes != nullptr || width == 0 || height == 0) return kCVReturnInvalidArgument;
  if (format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) return kCVReturnInvalidPixelFormat;

  const std::size_t pairs = width / 2 + width % 2;
  const std::size_t chroma_rows = height / 2 + height % 2;
  PixelBufferObject::Plane luma{.width = width, .height = height, .bytes_per_row = 0, .offset = 0};
  PixelBufferObject::Plane chroma{.width = pairs, .height = chroma_rows, .bytes_per_row = 0, .offset = 0};
  std::size_t luma_bytes = 0;
  std::size_t chroma_bytes = 0;
  std::size_t total = 0;
  if (!padded_plane(width, height, luma.bytes_per_row, luma_bytes) ||
      !padded_plane(2 * pairs, chroma_rows, chroma.bytes_per_row, chroma_bytes) ||
      __builtin_add_overflow(luma_bytes, chroma_bytes, &total)) {
    return kCVReturnInvalidArgument;
  }
  chroma.offset = luma_bytes;

  // Rows are multiples of 64 bytes, so `total` is too, as aligned_alloc asks.
  auto* data = static_cast<std::byte*>(std::aligned_alloc(detail::apple_media::kRowAlignment, total));
  if (data == nullptr) return kCVReturnAllocationFailed;
  std::memset(data, 0, total);
  *out = new (std::nothrow) PixelBufferObject(width, height, luma, chroma, data);
  if (*out == nullptr) {
    std::free(data);
    return kCVReturnAllocationFailed;
  }
  return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  if (buffer != nullptr) buffer->retain();
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  if (buffer != nullptr) buffer->release();
}

CVPixelBufferRef CFRetain(CVPixelBufferRef buffer) {
  QUREL_ASSERT(buffer != nullptr, "CFRetain is given a reference, never null");
  return CVPixelBufferRetain(buffer);
}

void CFRelease(CVPixelBufferRef buffer) {
  QUREL_ASSERT(buffer != nullptr, "CFRelease is given a reference, never null");
  CVPixelBufferRelease(buffer);
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags) {
  return buffer == nullptr ? kCVReturnInvalidArgument : buffer->lock(flags);
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags) {
  return buffer == nullptr ? kCVReturnInvalidArgument : buffer->unlock(flags);
}

std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) { return buffer == nullptr ? 0 : buffer->width(); }
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) { return buffer == nullptr ? 0 : buffer->height(); }

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) {
  return buffer == nullptr ? 0 : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
}

std::size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer) { return buffer == nullptr ? 0 : 2; }

std::size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
  const auto* p = buffer == nullptr ? nullptr : buffer->plane(plane);
  return p == nullptr ? 0 : p->width;
}

std::size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
  const auto* p = buffer == nullptr ? nullptr : buffer->plane(plane);
  return p == nullptr ? 0 : p->height;
}

std::size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
  const auto* p = buffer == nullptr ? nullptr : buffer->plane(plane);
  return p == nullptr ? 0 : p->bytes_per_row;
}

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
  return buffer == nullptr ? nullptr : buffer->base_address(plane);
}

std::int64_t live_pixel_buffers() { return detail::apple_media::live_buffers.load(std::memory_order_relaxed); }

}  // namespace velko::platform
