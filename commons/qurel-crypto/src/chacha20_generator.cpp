#include <qurel/crypto/chacha20_generator.hpp>
#include <qurel/result/assert.hpp>

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qurel::crypto {

namespace {

// sodium_init only picks the fastest implementation of each primitive; its one failure (a
// lock that cannot be taken) leaves the portable ChaCha20, which gives the same keystream.
void select_sodium_implementations() {
  static const int ignored = sodium_init();
  (void)ignored;
}

}  // namespace

QResult<ChaCha20Generator> ChaCha20Generator::from_entropy() {
  std::array<std::uint8_t, seed_size> seed{};
  std::size_t got = 0;
  while (got < seed.size()) {
    const ssize_t n = getrandom(seed.data() + got, seed.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(QError::from_errno(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  ChaCha20Generator generator(seed);
  sodium_memzero(seed.data(), seed.size());
  return generator;
}

ChaCha20Generator ChaCha20Generator::from_seed(std::span<const std::uint8_t, seed_size> seed) {
  return ChaCha20Generator(seed);
}

ChaCha20Generator::ChaCha20Generator(std::span<const std::uint8_t, seed_size> seed) {
  select_sodium_implementations();
  std::memcpy(key_.data(), seed.data(), seed.size());
}

ChaCha20Generator::ChaCha20Generator(ChaCha20Generator&& other) noexcept
    : key_(other.key_), block_(other.block_), used_(other.used_), counter_(other.counter_),
      usable_(other.usable_) {
  other.wipe();
}

ChaCha20Generator& ChaCha20Generator::operator=(ChaCha20Generator&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    block_ = other.block_;
    used_ = other.used_;
    counter_ = other.counter_;
    usable_ = other.usable_;
    other.wipe();
  }
  return *this;
}

ChaCha20Generator::~ChaCha20Generator() { wipe(); }

void ChaCha20Generator::wipe() noexcept {
  sodium_memzero(key_.data(), key_.size());
  sodium_memzero(block_.data(), block_.size());
  used_ = block_.size();
  usable_ = false;
}

void ChaCha20Generator::refill() {
  QUREL_ASSERT(usable_, "a generator is not used after it was moved from");
  static constexpr std::array<std::uint8_t, 64> zeros{};
  static constexpr std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
  // The keystream is the encryption of zero bytes.
  crypto_stream_chacha20_xor_ic(block_.data(), zeros.data(), zeros.size(), nonce.data(), counter_, key_.data());
  ++counter_;
  used_ = 0;
}

void ChaCha20Generator::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (used_ == block_.size()) refill();
    const std::size_t n = std::min(out.size() - done, block_.size() - used_);
    std::memcpy(out.data() + done, block_.data() + used_, n);
    used_ += n;
    done += n;
  }
}

std::uint64_t ChaCha20Generator::next_le(std::size_t width) {
  std::array<std::uint8_t, 8> bytes{};
  fill(std::span<std::uint8_t>(bytes.data(), width));
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

std::uint32_t ChaCha20Generator::next32() { return static_cast<std::uint32_t>(next_le(4)); }

std::uint64_t ChaCha20Generator::next64() { return next_le(8); }

}  // namespace qurel::crypto
