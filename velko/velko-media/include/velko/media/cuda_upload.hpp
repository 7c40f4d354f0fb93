// cuda_upload: copies a decoded RGBA frame into CUDA device memory the application owns
// (tightly packed or with a row pitch), through the NVIDIA driver's cuMemcpyHtoD. The driver is
// loaded once per process on first use and the outcome, a failure included, is kept.
// Thread safety: any thread; the destination's CUDA context must be current on the calling
// thread (the driver's rule).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace velko::media::cuda_upload {

// The driver entry points the upload uses.
struct CudaApi {
  // cuMemcpyHtoD (destination device address, host source, bytes) → CUDA result, 0 on success.
  int (*cuMemcpyHtoD)(std::uint64_t dst, const void* src, std::size_t bytes) = nullptr;
};

// Loads the driver library and resolves its entry points. Errors: a text naming what failed
// (the library or the symbol, with the loader's message); on platforms without CUDA "CUDA video
// upload is supported only on Linux and Windows".
std::expected<CudaApi, std::string> load();

// Copies `rgba` (width × height × 4 bytes, rows of width × 4) to `dst` with rows `pitch` bytes
// apart (0: tightly packed). Checks the destination, pitch, capacity and source sizes before it
// loads the driver; height 0 succeeds without it. Errors: the check's or the driver's text.
std::expected<void, std::string> upload_rgba(std::uint64_t dst, std::size_t capacity, std::size_t pitch,
                                             std::span<const std::uint8_t> rgba, std::uint32_t width,
                                             std::uint32_t height);

}  // namespace velko::media::cuda_upload
