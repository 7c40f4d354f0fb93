#include <qurel/crypto/private_key.hpp>
#include <qurel/crypto/public_key.hpp>

#include <qurel/result/assert.hpp>

#include "openssl_support.hpp"

#include <openssl/decoder.h>
#include <openssl/rsa.h>

#include <climits>
#include <string>

namespace qurel::crypto {

namespace detail {

// One OpenSSL key, never changed after it is built; freeing it clears the private numbers.
struct RsaKey {
  explicit RsaKey(EVP_PKEY* key) : pkey(key) {}
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;
  ~RsaKey() { EVP_PKEY_free(pkey); }
  EVP_PKEY* pkey;
};

}  // namespace detail

namespace {

using detail::Owned;

// Minimal little-endian bytes of `bn`; zero is the single byte 0x00.
std::vector<std::uint8_t> bn_to_le(const BIGNUM* bn) {
  const int size = BN_num_bytes(bn);
  std::vector<std::uint8_t> out(size == 0 ? 1 : static_cast<std::size_t>(size), 0);
  if (size > 0) BN_bn2lebinpad(bn, out.data(), size);
  return out;
}

QResult<std::vector<std::uint8_t>> rsa_param_le(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
    return std::unexpected(detail::openssl_error(fmt::format("RSA key without {}", name)));
  }
  Owned<BIGNUM> bn(raw);
  return bn_to_le(bn.get());
}

// The first PEM block of `text`, from its BEGIN line to the end of its END line; it must
// carry `label`. OpenSSL's decoder takes other key forms for this one too, and names every
// failure "unsupported": checking the label first keeps to PKCS#1 and says what is wrong.
QResult<std::string_view> pem_block(std::string_view text, std::string_view label, std::string_view what) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  const std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::unexpected(QERR("{}: no PEM block", what));
  const std::size_t label_at = begin + kBegin.size();
  const std::size_t label_end = text.find(kDashes, label_at);
  const std::size_t line_end = text.find('\n', label_at);
  if (label_end == std::string_view::npos || (line_end != std::string_view::npos && line_end < label_end)) {
    return std::unexpected(QERR("{}: damaged PEM BEGIN line", what));
  }
  const std::string_view found = text.substr(label_at, label_end - label_at);
  if (found != label) return std::unexpected(QERR("{}: PEM block \"{}\" instead of \"{}\"", what, found, label));
  const std::string end_line = fmt::format("-----END {}-----", label);
  const std::size_t end = text.find(end_line, label_end);
  if (end == std::string_view::npos) return std::unexpected(QERR("{}: PEM block without END line", what));
  return text.substr(begin, end + end_line.size() - begin);
}

// A PEM-encoded PKCS#1 RSA key. `selection` is EVP_PKEY_PUBLIC_KEY or EVP_PKEY_KEYPAIR.
QResult<std::shared_ptr<const detail::RsaKey>> decode_pkcs1_pem(std::string_view pem, std::string_view label,
                                                                int selection, std::string_view what) {
  const std::string_view block = QTRY(pem_block(pem, label, what));
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", "type-specific", "RSA", selection, nullptr, nullptr),
      &OSSL_DECODER_CTX_free);
  if (ctx == nullptr) return std::unexpected(detail::openssl_error(fmt::format("{}: no PEM decoder", what)));
  // An encrypted key must fail here instead of asking a terminal for its passphrase.
  OSSL_DECODER_CTX_set_passphrase_cb(
      ctx.get(), [](char*, std::size_t, std::size_t*, const OSSL_PARAM*, void*) { return 0; }, nullptr);
  const auto* data = reinterpret_cast<const unsigned char*>(block.data());
  std::size_t left = block.size();
  if (OSSL_DECODER_from_data(ctx.get(), &data, &left) != 1 || raw == nullptr) {
    EVP_PKEY_free(raw);
    return std::unexpected(detail::openssl_error(fmt::format("{}: damaged or encrypted PEM block", what)));
  }
  return std::make_shared<const detail::RsaKey>(raw);
}

// One PKCS#1 v1.5 operation of `key` (encrypt or decrypt with their init functions): sizes
// the output, runs, trims. One context per call, so one key serves any number of threads.
QResult<std::vector<std::uint8_t>> pkcs1_v15(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*),
                                             int (*run)(EVP_PKEY_CTX*, unsigned char*, std::size_t*,
                                                        const unsigned char*, std::size_t),
                                             std::span<const std::uint8_t> in, std::string_view what) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t size = 0;
  if (ctx == nullptr || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      run(ctx.get(), nullptr, &size, in.data(), in.size()) != 1) {
    return std::unexpected(detail::openssl_error(what));
  }
  std::vector<std::uint8_t> out(size);
  if (run(ctx.get(), out.data(), &size, in.data(), in.size()) != 1) {
    return std::unexpected(detail::openssl_error(what));
  }
  out.resize(size);
  return out;
}

}  // namespace

// ---- QPublicKey ----

QPublicKey::QPublicKey() : modulus_{0}, exponent_{0} {}

QPublicKey::QPublicKey(std::shared_ptr<const detail::RsaKey> key, std::vector<std::uint8_t> modulus,
                       std::vector<std::uint8_t> exponent)
    : key_(std::move(key)), modulus_(std::move(modulus)), exponent_(std::move(exponent)) {}

QResult<QPublicKey> QPublicKey::from_components(std::span<const std::uint8_t> modulus,
                                                std::span<const std::uint8_t> exponent) {
  if (modulus.size() > INT_MAX || exponent.size() > INT_MAX) {
    return std::unexpected(QError("RSA public key: component too long"));
  }
  Owned<BIGNUM> n(BN_lebin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  Owned<BIGNUM> e(BN_lebin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  if (n == nullptr || e == nullptr) return std::unexpected(detail::openssl_error("RSA public key"));

  if (!BN_is_odd(n.get())) return std::unexpected(QError("RSA public key: even modulus"));
  if (static_cast<std::size_t>(BN_num_bits(n.get())) > max_modulus_bits) {
    return std::unexpected(QERR("RSA public key: modulus longer than {} bits", max_modulus_bits));
  }
  if (!BN_is_odd(e.get())) return std::unexpected(QError("RSA public key: even exponent"));
  if (BN_num_bits(e.get()) < 2) return std::unexpected(QError("RSA public key: exponent below 3"));
  if (static_cast<std::size_t>(BN_num_bits(e.get())) > exponent_bits_below) {
    return std::unexpected(QERR("RSA public key: exponent not below 2^{}", exponent_bits_below));
  }
  if (BN_cmp(n.get(), e.get()) <= 0) {
    return std::unexpected(QError("RSA public key: modulus not larger than the exponent"));
  }

  Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (builder == nullptr || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return std::unexpected(detail::openssl_error("RSA public key"));
  }
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return std::unexpected(detail::openssl_error("RSA public key"));
  }
  return QPublicKey(std::make_shared<const detail::RsaKey>(raw), bn_to_le(n.get()), bn_to_le(e.get()));
}

QResult<QPublicKey> QPublicKey::from_rsa_key(std::shared_ptr<const detail::RsaKey> key) {
  auto n = QTRY(rsa_param_le(key->pkey, OSSL_PKEY_PARAM_RSA_N));
  auto e = QTRY(rsa_param_le(key->pkey, OSSL_PKEY_PARAM_RSA_E));
  return QPublicKey(std::move(key), std::move(n), std::move(e));
}

QResult<QPublicKey> QPublicKey::from_pkcs1_pem(std::string_view pem) {
  auto key = QTRY(decode_pkcs1_pem(pem, "RSA PUBLIC KEY", EVP_PKEY_PUBLIC_KEY, "RSA public key"));
  return from_rsa_key(std::move(key));
}

QResult<std::vector<QPublicKey>> QPublicKey::list_from_pkcs1_pem(std::string_view pem) {
  std::vector<QPublicKey> keys;
  std::size_t pos = 0;
  while (pem.find("-----BEGIN ", pos) != std::string_view::npos) {
    const std::string what = fmt::format("RSA public key {}", keys.size() + 1);
    const std::string_view rest = pem.substr(pos);
    const std::string_view block = QTRY(pem_block(rest, "RSA PUBLIC KEY", what));
    auto key = QTRY(decode_pkcs1_pem(block, "RSA PUBLIC KEY", EVP_PKEY_PUBLIC_KEY, what));
    keys.push_back(QTRY(from_rsa_key(std::move(key))));
    pos += static_cast<std::size_t>(block.data() - rest.data()) + block.size();
  }
  if (keys.empty()) return std::unexpected(QError("RSA public keys: no PEM block"));
  return keys;
}

std::size_t QPublicKey::modulus_bits() const {
  const std::uint8_t top = modulus_.back();
  std::size_t bits = (modulus_.size() - 1) * 8;
  for (std::uint8_t b = top; b != 0; b >>= 1) ++bits;
  return bits;
}

QResult<std::vector<std::uint8_t>> QPublicKey::encrypt(std::span<const std::uint8_t> plain) const {
  if (key_ == nullptr) return std::unexpected(QError("RSA encryption: placeholder key"));
  return pkcs1_v15(key_->pkey, &EVP_PKEY_encrypt_init, &EVP_PKEY_encrypt, plain, "RSA encryption");
}

// ---- QPrivateKey ----

QPrivateKey::QPrivateKey(std::shared_ptr<const detail::RsaKey> key, QPublicKey public_key)
    : key_(std::move(key)), public_(std::move(public_key)) {}

QResult<QPrivateKey> QPrivateKey::from_rsa_key(std::shared_ptr<const detail::RsaKey> key) {
  // A key without its private half cannot decrypt: refuse it here, not at first use.
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_D, &d) != 1) {
    ERR_clear_error();
    return std::unexpected(QError("RSA private key: no private exponent"));
  }
  BN_clear_free(d);
  auto public_key = QTRY(QPublicKey::from_rsa_key(key));
  return QPrivateKey(std::move(key), std::move(public_key));
}

QResult<QPrivateKey> QPrivateKey::generate(std::size_t bits) {
  if (bits < min_bits || bits > QPublicKey::max_modulus_bits) {
    return std::unexpected(
        QERR("RSA key generation: {} bits outside {} to {}", bits, min_bits, QPublicKey::max_modulus_bits));
  }
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
  if (raw == nullptr) return std::unexpected(detail::openssl_error("RSA key generation"));
  return from_rsa_key(std::make_shared<const detail::RsaKey>(raw));
}

QResult<QPrivateKey> QPrivateKey::from_pkcs1_pem(std::string_view pem) {
  auto key = QTRY(decode_pkcs1_pem(pem, "RSA PRIVATE KEY", EVP_PKEY_KEYPAIR, "RSA private key"));
  return from_rsa_key(std::move(key));
}

QResult<std::vector<std::uint8_t>> QPrivateKey::decrypt(std::span<const std::uint8_t> cipher) const {
  QUREL_ASSERT(key_ != nullptr, "a private key is not used after it was moved from");
  // OpenSSL blinds RSA private operations unless told otherwise; nothing here turns it off.
  return pkcs1_v15(key_->pkey, &EVP_PKEY_decrypt_init, &EVP_PKEY_decrypt, cipher, "RSA decryption");
}

}  // namespace qurel::crypto

std::size_t std::hash<qurel::crypto::QPublicKey>::operator()(const qurel::crypto::QPublicKey& key) const noexcept {
  // FNV-1a over n, a separator, then e.
  std::size_t h = 14695981039346656037ull;
  const auto mix = [&h](std::uint8_t byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  for (const std::uint8_t byte : key.modulus()) mix(byte);
  mix(0xff);
  for (const std::uint8_t byte : key.exponent()) mix(byte);
  return h;
}
