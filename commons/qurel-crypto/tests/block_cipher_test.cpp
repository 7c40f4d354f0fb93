#include <qurel/crypto/block_cipher.hpp>
#include <qurel/crypto/chacha20_generator.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using qurel::crypto::BlockCipher;
using qurel::crypto::ChaCha20Generator;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kForged = "Sealed bytes failed authentication";

BlockCipher cipher_with_key(std::uint8_t fill) {
  std::array<std::uint8_t, BlockCipher::key_size> key{};
  key.fill(fill);
  key[0] = 0x01;
  return BlockCipher::create(key);
}

Bytes counting(std::size_t n, std::uint8_t from = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

class SealedCookieCipher : public ::testing::Test {
 protected:
  Bytes seal(const Bytes& plain) {
    auto sealed = cipher_.encrypt(plain, rng_);
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed ? *sealed : Bytes{};
  }
  // The error text of opening `sealed`, or "opened" when it opens.
  std::string open_error(const Bytes& sealed) {
    auto opened = cipher_.decrypt(sealed);
    return opened ? "opened" : opened.error().message();
  }

  ChaCha20Generator rng_ = ChaCha20Generator::from_seed(std::array<std::uint8_t, 32>{7});
  BlockCipher cipher_ = cipher_with_key(0x42);
};

TEST_F(SealedCookieCipher, RoundTripsEveryLengthWithAFreshNonceEachTime) {
  for (const std::size_t n : {0, 1, 15, 16, 17, 32, 33, 300}) {
    const Bytes plain = counting(n);
    const Bytes first = seal(plain);
    const Bytes second = seal(plain);
    EXPECT_EQ(first.size(), n + 28) << n;  // no padding: nonce and tag only
    EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12)) << n;
    EXPECT_NE(first, second) << n;
    for (const Bytes& sealed : {first, second}) {
      auto opened = cipher_.decrypt(sealed);
      ASSERT_TRUE(opened) << n << ": " << opened.error();
      EXPECT_EQ(*opened, plain) << n;
    }
  }
}

TEST_F(SealedCookieCipher, EverySingleBitFlipFailsToOpen) {
  const Bytes sealed = seal(counting(40));
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes changed = sealed;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(open_error(changed), kForged) << "bit " << bit;
  }
}

TEST_F(SealedCookieCipher, EveryTruncationAndAnExtensionFailToOpen) {
  const Bytes sealed = seal(counting(40));
  for (std::size_t n = 0; n < sealed.size(); ++n) {
    const Bytes cut(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string expected = n < 28 ? "Invalid bytes length to decode: " + std::to_string(n) : kForged;
    EXPECT_EQ(open_error(cut), expected) << n;
  }
  Bytes longer = sealed;
  longer.push_back(0);
  EXPECT_EQ(open_error(longer), kForged);
  EXPECT_EQ(open_error(Bytes(20, 0)), "Invalid bytes length to decode: 20");
}

// Two cookies of one layout, cut into nonce, 16-byte blocks and tag: no mixture of their
// pieces opens, so an opener cannot carry one handshake's state into another's cookie.
TEST_F(SealedCookieCipher, CookiesSplicedFromTwoSealedCookiesFailToOpen) {
  const Bytes a = seal(counting(64, 0));
  const Bytes b = seal(counting(64, 100));
  std::vector<std::pair<std::size_t, std::size_t>> pieces = {{0, 12}};  // nonce
  for (std::size_t at = 12; at < 12 + 64; at += 16) pieces.emplace_back(at, 16);
  pieces.emplace_back(12 + 64, 16);  // tag
  const std::size_t mixtures = std::size_t{1} << pieces.size();
  for (std::size_t mask = 1; mask + 1 < mixtures; ++mask) {
    Bytes spliced = a;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if ((mask >> i) & 1u) {
        const auto [at, len] = pieces[i];
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), len, spliced.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    EXPECT_EQ(open_error(spliced), kForged) << "mixture " << mask;
  }
}

TEST_F(SealedCookieCipher, AnotherKeyCannotOpen) {
  const Bytes sealed = seal(counting(33));
  auto other = cipher_with_key(0x43).decrypt(sealed);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kForged);
  EXPECT_EQ(open_error(sealed), "opened");
}

}  // namespace
