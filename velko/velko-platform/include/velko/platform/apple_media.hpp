// The subset of CoreFoundation's and CoreVideo's names the native pipeline calls, as a stand-in
// of our own on Linux: reference-counted pixel buffers in the bi-planar 4:2:0 video-range format
// ("420v", the bytes of NV12), with the platform's status codes. Every row of both planes is
// padded to a multiple of 64 bytes, as the platform pads them, so code that copies a tight frame
// into a buffer must honour each plane's bytes per row; the padding starts zeroed.
// A buffer is made with one reference, owned by the caller of CVPixelBufferCreate; it is freed
// when the last reference is released. live_pixel_buffers() counts the buffers not yet freed, for
// leak checks.
// Thread safety: every call may come from any thread (counts are atomic); the bytes of a
// buffer are shared as on the platform, so its holders agree on who writes them. Plane base
// addresses are given only while the buffer is locked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko::platform {

using CVReturn = std::int32_t;
using OSStatus = std::int32_t;
using OSType = std::uint32_t;
using CVOptionFlags = std::uint64_t;
// The stand-in takes neither an allocator nor attributes: both must be null.
using CFAllocatorRef = const void*;
using CFDictionaryRef = const void*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnError = -6660;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;

// '420v': Y plane, then interleaved Cb Cr pairs, one per 2×2 block, video range.
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 875704438;
inline constexpr CVOptionFlags kCVPixelBufferLock_ReadOnly = 1;

class PixelBufferObject;
using CVPixelBufferRef = PixelBufferObject*;

// Makes a width × height buffer; `*out` receives it (one reference) on success and null
// otherwise. Errors: kCVReturnInvalidArgument for a zero size, a size whose bytes overflow, a
// non-null allocator or attributes or a null `out`; kCVReturnInvalidPixelFormat for a format
// other than '420v'; kCVReturnAllocationFailed when memory runs out.
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, std::size_t width, std::size_t height, OSType format,
                             CFDictionaryRef attributes, CVPixelBufferRef* out);

// Adds a reference and returns `buffer`; null gives null.
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
// Drops a reference; null does nothing.
void CVPixelBufferRelease(CVPixelBufferRef buffer);
// As CVPixelBufferRetain / CVPixelBufferRelease, except that null is a broken invariant (the
// platform crashes on it too).
CVPixelBufferRef CFRetain(CVPixelBufferRef buffer);
void CFRelease(CVPixelBufferRef buffer);

// Locks are counted: each lock is undone by one unlock with the same flags. Errors:
// kCVReturnInvalidArgument for null; kCVReturnError for an unlock without a matching lock.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags);

// Null or a plane index past the last gives 0 (and a null address).
std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer);
// Plane 0: width × height luma samples; plane 1: ⌈width/2⌉ × ⌈height/2⌉ chroma pairs.
std::size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, std::size_t plane);
std::size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, std::size_t plane);
std::size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, std::size_t plane);
// The plane's first byte while the buffer is locked, null otherwise. It stays valid until the
// matching unlock.
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, std::size_t plane);

// Buffers made and not yet freed, in this process.
std::int64_t live_pixel_buffers();

}  // namespace velko::platform
