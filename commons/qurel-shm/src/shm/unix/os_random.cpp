#include <qurel/result/assert.hpp>
#include <qurel/shm/os_random.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace qurel::shm {

std::uint64_t os_random_u64() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof value - filled, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // getrandom only fails for bad arguments or a kernel without it (before Linux 3.17).
    QUREL_ASSERT(n > 0, "the operating system's random source serves shared-memory ids and challenges");
    filled += static_cast<std::size_t>(n);
  }
  return value;
}

}  // namespace qurel::shm
