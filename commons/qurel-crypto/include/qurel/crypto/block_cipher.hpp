// BlockCipher: seals and opens the transport manager's handshake cookies with AES-128-GCM
// under one 16-byte key, so that only the sealing manager can open a cookie and a cookie
// changed in any bit, cut short or pieced together from other cookies does not open.
// Sealed form: a fresh 12-byte nonce drawn from the caller's generator, the ciphertext (as
// long as the plaintext, no padding), the 16-byte tag.
// Owns a copy of the key, wiped on destruction. Thread safety: immutable after creation;
// encrypt and decrypt may run on any number of threads at once (one OpenSSL context per call).
#pragma once

#include <qurel/result/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qurel::crypto {

class ChaCha20Generator;

class BlockCipher {
 public:
  static constexpr std::size_t key_size = 16;
  static constexpr std::size_t nonce_size = 12;
  static constexpr std::size_t tag_size = 16;
  // Sealed bytes are the plaintext's length plus this.
  static constexpr std::size_t overhead = nonce_size + tag_size;

  static BlockCipher create(std::span<const std::uint8_t, key_size> key);

  BlockCipher(BlockCipher&&) noexcept;
  BlockCipher& operator=(BlockCipher&&) noexcept;
  ~BlockCipher();

  // Seals `plain`, drawing the nonce from `rng` (the caller holds its lock).
  // Errors: OpenSSL could not run the cipher (out of memory, algorithm unavailable); nothing
  // was sealed and the caller fails its step.
  QResult<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> plain, ChaCha20Generator& rng) const;

  // Opens bytes sealed by this key. Errors: fewer than `overhead` bytes, "Invalid bytes
  // length to decode: {}" with the length; bytes not sealed by this key or changed since,
  // "Sealed bytes failed authentication"; OpenSSL could not run the cipher. The caller
  // treats every error the same: the bytes are not a cookie of this manager.
  QResult<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> sealed) const;

 private:
  struct Key;
  explicit BlockCipher(std::unique_ptr<Key> key);

  std::unique_ptr<Key> key_;
};

}  // namespace qurel::crypto
