// Test-only stand-in for the CUDA driver's host-to-device copy: the "device" address is a host
// pointer in the test's own memory; kFailingAddress fails with kFailingCode.
#include <cstddef>
#include <cstring>

namespace {
constexpr unsigned long long kFailingAddress = 0xFFFF000000000000ull;
constexpr int kFailingCode = 700;
}  // namespace

extern "C" __attribute__((visibility("default"))) int cuMemcpyHtoD_v2(unsigned long long dst, const void* src,
                                                                       std::size_t bytes) {
  if (dst == kFailingAddress) {
    return kFailingCode;
  }
  std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
  return 0;
}
