#include <velko/media/cuda_upload.hpp>

#include <fmt/format.h>

#if defined(__linux__)
#include <dlfcn.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <limits>

namespace velko::media::cuda_upload {

namespace detail::cuda {

constexpr const char* kContextHint = "ensure the destination's CUDA context is current on this thread";

// Loaded on first use and kept for the process, a failure included: a missing driver is not
// looked for again on every frame.
const std::expected<CudaApi, std::string>& driver() {
  static const std::expected<CudaApi, std::string> api = load();
  return api;
}

}  // namespace detail::cuda

std::expected<CudaApi, std::string> load() {
  using Entry = decltype(CudaApi::cuMemcpyHtoD);
  // cuMemcpyHtoD names the 64-bit entry point cuMemcpyHtoD_v2 in the driver's API.
#if defined(__linux__)
  void* library = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return std::unexpected(fmt::format("load the CUDA driver (libcuda.so.1): {}", why != nullptr ? why : "not found"));
  }
  dlerror();
  void* symbol = dlsym(library, "cuMemcpyHtoD_v2");
  if (symbol == nullptr) {
    const char* why = dlerror();
    std::string text = fmt::format("find cuMemcpyHtoD_v2 in the CUDA driver: {}", why != nullptr ? why : "not found");
    dlclose(library);
    return std::unexpected(std::move(text));
  }
  // The library stays loaded for the life of the process.
  return CudaApi{.cuMemcpyHtoD = reinterpret_cast<Entry>(symbol)};
#elif defined(_WIN32)
  HMODULE library = LoadLibraryA("nvcuda.dll");
  if (library == nullptr) {
    return std::unexpected(fmt::format("load the CUDA driver (nvcuda.dll): error {}", GetLastError()));
  }
  FARPROC symbol = GetProcAddress(library, "cuMemcpyHtoD_v2");
  if (symbol == nullptr) {
    FreeLibrary(library);
    return std::unexpected(fmt::format("find cuMemcpyHtoD_v2 in the CUDA driver: error {}", GetLastError()));
  }
  return CudaApi{.cuMemcpyHtoD = reinterpret_cast<Entry>(symbol)};
#else
  (void)sizeof(Entry);
  return std::unexpected(std::string("CUDA video upload is supported only on Linux and Windows"));
#endif
}

std::expected<void, std::string> upload_rgba(std::uint64_t dst, std::size_t capacity, std::size_t pitch,
                                             std::span<const std::uint8_t> rgba, std::uint32_t width,
                                             std::uint32_t height) {
  if (dst == 0) {
    return std::unexpected(std::string("CUDA destination pointer is null"));
  }
  const std::size_t row = std::size_t{width} * 4;
  const std::size_t effective_pitch = pitch == 0 ? row : pitch;
  if (effective_pitch < row) {
    return std::unexpected(
        fmt::format("CUDA destination pitch {} is smaller than RGBA row size {}", effective_pitch, row));
  }
  std::size_t required = 0;
  if (height != 0) {
    std::size_t rows_before_last = 0;
    if (__builtin_mul_overflow(effective_pitch, std::size_t{height} - 1, &rows_before_last) ||
        __builtin_add_overflow(rows_before_last, row, &required)) {
      return std::unexpected(std::string("CUDA destination size overflow"));
    }
  }
  if (capacity < required) {
    return std::unexpected(fmt::format("CUDA destination capacity {} is smaller than required {}", capacity, required));
  }
  std::size_t source_size = 0;
  if (__builtin_mul_overflow(row, std::size_t{height}, &source_size)) {
    return std::unexpected(std::string("RGBA source size overflow"));
  }
  if (rgba.size() < source_size) {
    return std::unexpected(fmt::format("short RGBA source: received {} bytes, expected {}", rgba.size(), source_size));
  }
  if (required == 0) {
    return {};
  }
  const auto& api = detail::cuda::driver();
  if (!api) {
    return std::unexpected(api.error());
  }
  if (effective_pitch == row) {
    int result = api->cuMemcpyHtoD(dst, rgba.data(), source_size);
    if (result != 0) {
      return std::unexpected(fmt::format("cuMemcpyHtoD failed with CUDA error {}; {}", result, detail::cuda::kContextHint));
    }
    return {};
  }
  for (std::uint32_t i = 0; i < height; ++i) {
    std::uint64_t offset = 0;
    std::uint64_t address = 0;
    if (__builtin_mul_overflow(std::uint64_t{i}, std::uint64_t{effective_pitch}, &offset) ||
        __builtin_add_overflow(dst, offset, &address)) {
      return std::unexpected(std::string("CUDA destination pointer overflow"));
    }
    int result = api->cuMemcpyHtoD(address, rgba.data() + std::size_t{i} * row, row);
    if (result != 0) {
      return std::unexpected(
          fmt::format("cuMemcpyHtoD failed on row {} with CUDA error {}; {}", i, result, detail::cuda::kContextHint));
    }
  }
  return {};
}

}  // namespace velko::media::cuda_upload
