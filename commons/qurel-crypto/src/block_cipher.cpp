#include <qurel/crypto/block_cipher.hpp>
#include <qurel/crypto/chacha20_generator.hpp>
#include <qurel/result/assert.hpp>

#include "openssl_support.hpp"

#include <openssl/crypto.h>

#include <array>
#include <climits>
#include <cstring>

namespace qurel::crypto {

struct BlockCipher::Key {
  std::array<std::uint8_t, key_size> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

BlockCipher BlockCipher::create(std::span<const std::uint8_t, key_size> key) {
  // The algorithm is fetched here, on the thread that makes the cipher (a node's setup): the
  // library's one-time initialisation, and its exit hook, happen before any worker uses it.
  (void)detail::aes_128_gcm();
  auto owned = std::make_unique<Key>();
  std::memcpy(owned->bytes.data(), key.data(), key.size());
  return BlockCipher(std::move(owned));
}

BlockCipher::BlockCipher(std::unique_ptr<Key> key) : key_(std::move(key)) {}
BlockCipher::BlockCipher(BlockCipher&&) noexcept = default;
BlockCipher& BlockCipher::operator=(BlockCipher&&) noexcept = default;
BlockCipher::~BlockCipher() = default;

namespace {

// EVP lengths are ints; cookies are far smaller, anything near the limit is refused.
constexpr std::size_t kMaxSealedSize = INT_MAX / 2;

int as_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

QResult<std::vector<std::uint8_t>> BlockCipher::encrypt(std::span<const std::uint8_t> plain,
                                                        ChaCha20Generator& rng) const {
  QUREL_ASSERT(key_ != nullptr, "a cipher is not used after it was moved from");
  if (plain.size() > kMaxSealedSize - overhead) {
    return std::unexpected(QERR("Plaintext too long to seal: {}", plain.size()));
  }
  const EVP_CIPHER* cipher = detail::aes_128_gcm();
  detail::Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || ctx == nullptr) return std::unexpected(detail::openssl_error("AES-128-GCM unavailable"));

  std::vector<std::uint8_t> sealed(overhead + plain.size());
  std::uint8_t* nonce = sealed.data();
  std::uint8_t* body = nonce + nonce_size;
  std::uint8_t* tag = body + plain.size();
  rng.fill(std::span<std::uint8_t>(nonce, nonce_size));

  int written = 0;
  int final_written = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, key_->bytes.data(), nonce, nullptr) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), body, &written, plain.data(), as_int(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), body + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, as_int(tag_size), tag) != 1) {
    return std::unexpected(detail::openssl_error("AES-128-GCM sealing failed"));
  }
  QUREL_ASSERT(static_cast<std::size_t>(written + final_written) == plain.size(),
               "GCM ciphertext is exactly as long as its plaintext");
  return sealed;
}

QResult<std::vector<std::uint8_t>> BlockCipher::decrypt(std::span<const std::uint8_t> sealed) const {
  QUREL_ASSERT(key_ != nullptr, "a cipher is not used after it was moved from");
  if (sealed.size() < overhead || sealed.size() > kMaxSealedSize) {
    return std::unexpected(QERR("Invalid bytes length to decode: {}", sealed.size()));
  }
  const EVP_CIPHER* cipher = detail::aes_128_gcm();
  detail::Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || ctx == nullptr) return std::unexpected(detail::openssl_error("AES-128-GCM unavailable"));

  const std::uint8_t* nonce = sealed.data();
  const std::span<const std::uint8_t> body = sealed.subspan(nonce_size, sealed.size() - overhead);
  // The tag control takes a non-const buffer; OpenSSL only reads it.
  std::array<std::uint8_t, tag_size> tag{};
  std::memcpy(tag.data(), sealed.data() + sealed.size() - tag_size, tag_size);

  std::vector<std::uint8_t> plain(body.size());
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), cipher, key_->bytes.data(), nonce, nullptr) != 1 ||
      (!body.empty() && EVP_DecryptUpdate(ctx.get(), plain.data(), &written, body.data(), as_int(body.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, as_int(tag_size), tag.data()) != 1) {
    return std::unexpected(detail::openssl_error("AES-128-GCM opening failed"));
  }
  // The plaintext is released only once the tag has been checked.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) != 1) {
    ERR_clear_error();
    return std::unexpected(QError("Sealed bytes failed authentication"));
  }
  return plain;
}

}  // namespace qurel::crypto
