#include <qurel/crypto/chacha20_generator.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace {

using qurel::crypto::ChaCha20Generator;
using Seed = std::array<std::uint8_t, ChaCha20Generator::seed_size>;
using Bytes = std::vector<std::uint8_t>;

Seed patterned_seed() {
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x5a ^ (i * 7));
  return seed;
}

// The keystream of an independent ChaCha20 (OpenSSL's): its 16-byte IV is the block counter
// followed by the nonce, which with both 0 is the stream the generator reads.
Bytes reference_keystream(const Seed& seed, std::size_t n) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const std::array<std::uint8_t, 16> iv{};
  const Bytes zeros(n, 0);
  Bytes out(n);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, seed.data(), iv.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, zeros.data(), static_cast<int>(n)), 1);
  EXPECT_EQ(static_cast<std::size_t>(len), n);
  return out;
}

std::uint64_t le(const Bytes& bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | bytes[at + i];
  return v;
}

TEST(ChaCha20Generator, ZeroKeyGivesTheKnownKeystream) {
  auto rng = ChaCha20Generator::from_seed(Seed{});
  Bytes out(128);
  rng.fill(out);
  // The first two blocks of ChaCha20 with an all-zero key and nonce.
  const Bytes expected = {
      0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28,
      0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36, 0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7,
      0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48, 0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37,
      0x6a, 0x43, 0xb8, 0xf4, 0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86,
      0x9f, 0x07, 0xe7, 0xbe, 0x55, 0x51, 0x38, 0x7a, 0x98, 0xba, 0x97, 0x7c, 0x73, 0x2d, 0x08, 0x0d,
      0xcb, 0x0f, 0x29, 0xa0, 0x48, 0xe3, 0x65, 0x69, 0x12, 0xc6, 0x53, 0x3e, 0x32, 0xee, 0x7a, 0xed,
      0x29, 0xb7, 0x21, 0x76, 0x9c, 0xe6, 0x4e, 0x43, 0xd5, 0x71, 0x33, 0xb0, 0x74, 0xd8, 0x39, 0xd5,
      0x31, 0xed, 0x1f, 0x28, 0x51, 0x0a, 0xfb, 0x45, 0xac, 0xe1, 0x0a, 0x1f, 0x4b, 0x79, 0x4d, 0x6f,
  };
  EXPECT_EQ(out, expected);
  EXPECT_EQ(ChaCha20Generator::from_seed(Seed{}).next32(), 0xade0b876u);
}

// Draws of every kind and size read one stream in order, across block boundaries, with the
// numbers taken little-endian; moving a generator keeps its place.
TEST(ChaCha20Generator, MixedDrawsReadTheStreamInOrderAndAMoveKeepsThePlace) {
  const Seed seed = patterned_seed();
  const Bytes stream = reference_keystream(seed, 1024);
  auto rng = ChaCha20Generator::from_seed(seed);
  std::size_t at = 0;
  const auto take = [&](std::size_t n) {
    Bytes out(n);
    rng.fill(out);
    EXPECT_EQ(out, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + n)))
        << "fill of " << n << " at " << at;
    at += n;
  };
  take(3);
  take(58);  // ends 3 bytes short of the block end
  EXPECT_EQ(rng.next64(), le(stream, at, 8));  // spans two blocks
  at += 8;
  EXPECT_EQ(rng.next32(), le(stream, at, 4));
  at += 4;
  take(0);
  take(200);  // several blocks at once
  auto moved = std::move(rng);
  rng = std::move(moved);
  EXPECT_EQ(rng.next32(), le(stream, at, 4));
  at += 4;
  take(129);
}

TEST(ChaCha20Generator, EntropySeededGeneratorsDiffer) {
  auto a = ChaCha20Generator::from_entropy();
  auto b = ChaCha20Generator::from_entropy();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  Bytes from_a(32);
  Bytes from_b(32);
  a->fill(from_a);
  b->fill(from_b);
  EXPECT_NE(from_a, from_b);
  EXPECT_NE(from_a, reference_keystream(Seed{}, 32)) << "seeded with zeros";
}

}  // namespace
