#include <qurel/transport_test/rsa_pem.hpp>

#include <qurel/result/assert.hpp>

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

namespace qurel::transport_test {

namespace {

std::string pkcs1_pem(EVP_PKEY* key, int selection) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr), &OSSL_ENCODER_CTX_free);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  QUREL_ASSERT(ctx != nullptr && OSSL_ENCODER_to_data(ctx.get(), &data, &len) == 1, "OpenSSL writes PKCS#1 PEM");
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

}  // namespace

PemKeyPair make_pem_key_pair(unsigned bits) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(bits), &EVP_PKEY_free);
  QUREL_ASSERT(key != nullptr, "OpenSSL generates an RSA key");
  return PemKeyPair{pkcs1_pem(key.get(), EVP_PKEY_PUBLIC_KEY), pkcs1_pem(key.get(), EVP_PKEY_KEYPAIR)};
}

}  // namespace qurel::transport_test
