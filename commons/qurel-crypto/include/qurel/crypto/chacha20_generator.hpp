// ChaCha20Generator: a cryptographic random-number generator, the ChaCha20 keystream (20
// rounds, 64-bit nonce 0, 64-bit block counter from 0) under a 32-byte seed, read in order.
// Owns its key and one buffered 64-byte block, both wiped on destruction and when moved from.
// Not copyable: a copy would hand out the same numbers twice (nonces, padding).
// Thread safety: none; callers serialise access (the transport manager keeps it behind a lock).
#pragma once

#include <qurel/result/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qurel::crypto {

class ChaCha20Generator {
 public:
  static constexpr std::size_t seed_size = 32;

  // Seeded with 32 bytes from the operating system's random source (getrandom).
  // Errors: the system call's failure, its text alone (for instance "Function not
  // implemented"); the caller cannot build anything random without it and stops.
  static QResult<ChaCha20Generator> from_entropy();

  // Seeded with the given bytes: the same seed gives the same numbers (tests, known answers).
  static ChaCha20Generator from_seed(std::span<const std::uint8_t, seed_size> seed);

  ChaCha20Generator(ChaCha20Generator&& other) noexcept;
  ChaCha20Generator& operator=(ChaCha20Generator&& other) noexcept;
  ChaCha20Generator(const ChaCha20Generator&) = delete;
  ChaCha20Generator& operator=(const ChaCha20Generator&) = delete;
  ~ChaCha20Generator();

  // The next 4 or 8 keystream bytes read as a little-endian number.
  std::uint32_t next32();
  std::uint64_t next64();
  // Fills `out` with the next out.size() keystream bytes.
  void fill(std::span<std::uint8_t> out);

 private:
  explicit ChaCha20Generator(std::span<const std::uint8_t, seed_size> seed);
  void refill();
  // The next `width` (at most 8) bytes as a little-endian number.
  std::uint64_t next_le(std::size_t width);
  void wipe() noexcept;

  std::array<std::uint8_t, seed_size> key_{};
  std::array<std::uint8_t, 64> block_{};
  // Bytes of block_ already handed out; block_.size() means a new block is due.
  std::size_t used_ = 64;
  std::uint64_t counter_ = 0;
  // False once moved from: a wiped key would give a predictable stream.
  bool usable_ = true;
};

}  // namespace qurel::crypto
