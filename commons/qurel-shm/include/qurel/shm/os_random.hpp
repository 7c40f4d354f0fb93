// os_random_u64(): 64 bits from the operating system's random source (getrandom), for
// segment ids and the handshake's auth challenge. Retries when interrupted; a kernel without
// getrandom (before Linux 3.17) stops the process.
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>

namespace qurel::shm {

std::uint64_t os_random_u64();

}  // namespace qurel::shm
