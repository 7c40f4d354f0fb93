#include <qurel/crypto/siphash.hpp>

#include <array>

#include "openssl_support.hpp"

namespace qurel::crypto {

namespace detail::siphash {

// The context with its key and rounds set, made once; every call works on a copy of it.
const EVP_MAC_CTX* prepared() {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& ctx = *new Owned<EVP_MAC_CTX>([]() -> Owned<EVP_MAC_CTX> {
    EVP_MAC* mac = siphash_mac();
    if (mac == nullptr) return nullptr;
    Owned<EVP_MAC_CTX> made(EVP_MAC_CTX_new(mac));
    if (made == nullptr) return nullptr;
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    std::size_t size = 8;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    static constexpr std::array<std::uint8_t, 16> kZeroKey{};
    if (EVP_MAC_init(made.get(), kZeroKey.data(), kZeroKey.size(), params) != 1) return nullptr;
    return made;
  }());
  return ctx.get();
}

}  // namespace detail::siphash

QResult<std::uint64_t> siphash13(std::span<const std::uint8_t> data) {
  const EVP_MAC_CTX* prepared = detail::siphash::prepared();
  if (prepared == nullptr) return std::unexpected(detail::openssl_error("SipHash unavailable"));
  detail::Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_dup(prepared));
  std::array<std::uint8_t, 8> out{};
  std::size_t length = 0;
  if (ctx == nullptr || EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    return std::unexpected(detail::openssl_error("SipHash-1-3 failed"));
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < out.size(); ++i) value |= std::uint64_t{out[i]} << (8 * i);
  return value;
}

}  // namespace qurel::crypto
