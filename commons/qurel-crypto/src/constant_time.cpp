#include <qurel/crypto/constant_time.hpp>

#include <openssl/crypto.h>

namespace qurel::crypto {

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qurel::crypto
