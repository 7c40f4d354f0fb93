#include <qurel/crypto/private_key.hpp>
#include <qurel/crypto/public_key.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using qurel::crypto::QPrivateKey;
using qurel::crypto::QPublicKey;
using Bytes = std::vector<std::uint8_t>;

const Bytes kNonce = {1, 2, 3, 4, 5, 6, 7, 8};

// ---- keys made by OpenSSL directly, as another program would write them ----

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr openssl_rsa_key(unsigned bits) { return PkeyPtr(EVP_RSA_gen(bits), &EVP_PKEY_free); }

// PEM of `key`: `structure` "type-specific" is PKCS#1; a passphrase encrypts the private key.
std::string openssl_pem(EVP_PKEY* key, int selection, const char* structure, const char* passphrase = nullptr) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr), &OSSL_ENCODER_CTX_free);
  EXPECT_NE(ctx, nullptr);
  if (passphrase != nullptr) {
    EXPECT_EQ(OSSL_ENCODER_CTX_set_cipher(ctx.get(), "AES-128-CBC", nullptr), 1);
    EXPECT_EQ(OSSL_ENCODER_CTX_set_passphrase(ctx.get(), reinterpret_cast<const unsigned char*>(passphrase),
                                              std::char_traits<char>::length(passphrase)),
              1);
  }
  unsigned char* data = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx.get(), &data, &len), 1);
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

Bytes openssl_modulus_le(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2lebinpad(n, out.data(), static_cast<int>(out.size()));
  BN_free(n);
  return out;
}

std::string error_of(const auto& result) { return result ? "ok" : result.error().message(); }

// ---- generation, encryption, decryption ----

TEST(RsaKeys, GeneratedKeysRoundTripANonceAtBothSizes) {
  for (const std::size_t bits : {512, 2048}) {
    auto key = QPrivateKey::generate(bits);
    ASSERT_TRUE(key) << key.error();
    const QPublicKey& pub = key->public_key();
    EXPECT_EQ(pub.modulus_bits(), bits);
    EXPECT_EQ(Bytes(pub.exponent().begin(), pub.exponent().end()), (Bytes{0x01, 0x00, 0x01}));

    auto first = pub.encrypt(kNonce);
    auto second = pub.encrypt(kNonce);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->size(), bits / 8);
    EXPECT_NE(*first, *second) << "padding is random";
    for (const Bytes& cipher : {*first, *second}) {
      auto plain = key->decrypt(cipher);
      ASSERT_TRUE(plain) << plain.error();
      EXPECT_EQ(*plain, kNonce);
    }

    // PKCS#1 v1.5 leaves room for at most k - 11 plaintext bytes.
    const std::size_t k = bits / 8;
    auto longest = pub.encrypt(Bytes(k - 11, 0xab));
    ASSERT_TRUE(longest) << longest.error();
    EXPECT_EQ(key->decrypt(*longest).value_or(Bytes{}), Bytes(k - 11, 0xab));
    EXPECT_FALSE(pub.encrypt(Bytes(k - 10, 0xab)));
  }
}

TEST(RsaKeys, DecryptionRefusesCiphertextsThatAreNotForThisKey) {
  auto key = QPrivateKey::generate(512);
  ASSERT_TRUE(key) << key.error();
  const std::size_t k = 64;
  Bytes one(k, 0);
  one.back() = 1;  // decrypts to 1: no 00 02 padding
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"one byte short", Bytes(k - 1, 0x11)},
      {"one byte long", Bytes(k + 1, 0x11)},
      {"zero", Bytes(k, 0)},
      {"one", one},
      {"not below the modulus", Bytes(k, 0xff)},
  };
  for (const auto& [name, cipher] : cases) {
    auto plain = key->decrypt(cipher);
    ASSERT_FALSE(plain) << name;
    EXPECT_TRUE(plain.error().message().starts_with("RSA decryption")) << name << ": " << plain.error();
  }
  EXPECT_EQ(error_of(QPublicKey().encrypt(kNonce)), "RSA encryption: placeholder key");
}

// ---- public keys from components ----

TEST(RsaKeys, ComponentsRebuildAnEqualKeyThatEncryptsForThePrivateKey) {
  auto key = QPrivateKey::generate(512);
  ASSERT_TRUE(key) << key.error();
  const QPublicKey& pub = key->public_key();
  Bytes padded_n(pub.modulus().begin(), pub.modulus().end());
  padded_n.insert(padded_n.end(), 3, 0);  // high zero bytes are allowed and dropped
  auto rebuilt = QPublicKey::from_components(padded_n, pub.exponent());
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(*rebuilt, pub);
  EXPECT_EQ(rebuilt->modulus().size(), 64u);
  EXPECT_EQ(std::hash<QPublicKey>()(*rebuilt), std::hash<QPublicKey>()(pub));
  EXPECT_EQ(fmt::format("{}", *rebuilt), fmt::format("{}", pub));

  auto cipher = rebuilt->encrypt(kNonce);
  ASSERT_TRUE(cipher) << cipher.error();
  EXPECT_EQ(key->decrypt(*cipher).value_or(Bytes{}), kNonce);

  std::unordered_set<QPublicKey> known = {pub, *rebuilt, QPublicKey()};
  EXPECT_EQ(known.size(), 2u);
  EXPECT_TRUE(known.contains(*rebuilt));
  EXPECT_FALSE(known.contains(QPrivateKey::generate(512)->public_key()));
}

TEST(RsaKeys, ComponentChecksAndTheDebugText) {
  const Bytes bits_4096_odd = [] {
    Bytes n(512, 0xff);
    return n;
  }();
  Bytes bits_4097 = bits_4096_odd;
  bits_4097.push_back(0x01);
  struct Case {
    const char* name;
    Bytes n;
    Bytes e;
    const char* error;  // "ok" when accepted
  };
  const Case cases[] = {
      {.name = "smallest", .n = {0x01, 0x03}, .e = {0x03}, .error = "ok"},
      {.name = "4096-bit modulus", .n = bits_4096_odd, .e = {0x01, 0x00, 0x01}, .error = "ok"},
      {.name = "exponent 2^33 - 1", .n = bits_4096_odd, .e = {0xff, 0xff, 0xff, 0xff, 0x01}, .error = "ok"},
      {.name = "even modulus", .n = {0x02, 0x03}, .e = {0x03}, .error = "RSA public key: even modulus"},
      {.name = "zero modulus", .n = {}, .e = {0x03}, .error = "RSA public key: even modulus"},
      {.name = "4097-bit modulus", .n = bits_4097, .e = {0x03},
       .error = "RSA public key: modulus longer than 4096 bits"},
      {.name = "even exponent", .n = {0x01, 0x03}, .e = {0x04}, .error = "RSA public key: even exponent"},
      {.name = "exponent 1", .n = {0x01, 0x03}, .e = {0x01}, .error = "RSA public key: exponent below 3"},
      {.name = "exponent 2^33 + 1", .n = bits_4096_odd, .e = {0x01, 0x00, 0x00, 0x00, 0x02},
       .error = "RSA public key: exponent not below 2^33"},
      {.name = "modulus equal to the exponent", .n = {0x05}, .e = {0x05},
       .error = "RSA public key: modulus not larger than the exponent"},
      {.name = "modulus below the exponent", .n = {0x05}, .e = {0x07},
       .error = "RSA public key: modulus not larger than the exponent"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(QPublicKey::from_components(c.n, c.e)), c.error) << c.name;
  }

  EXPECT_EQ(fmt::format("{}", QPublicKey::from_components(Bytes{0x01, 0x03}, Bytes{0x03}).value()), "010303");
  EXPECT_EQ(fmt::format("{}", QPublicKey()), "0000");
  EXPECT_EQ(QPublicKey().modulus_bits(), 0u);
  EXPECT_EQ(QPublicKey(), QPublicKey());
}

// ---- PKCS#1 PEM ----

TEST(RsaKeys, Pkcs1PemKeysWrittenByOpensslLoadAndWorkTogether) {
  PkeyPtr made = openssl_rsa_key(1024);
  ASSERT_NE(made, nullptr);
  const std::string public_pem = openssl_pem(made.get(), EVP_PKEY_PUBLIC_KEY, "type-specific");
  const std::string private_pem = openssl_pem(made.get(), EVP_PKEY_KEYPAIR, "type-specific");
  ASSERT_TRUE(public_pem.starts_with("-----BEGIN RSA PUBLIC KEY-----\n")) << public_pem;
  ASSERT_TRUE(private_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));

  auto pub = QPublicKey::from_pkcs1_pem("a comment line before the block\n" + public_pem);
  auto pri = QPrivateKey::from_pkcs1_pem(private_pem);
  ASSERT_TRUE(pub) << pub.error();
  ASSERT_TRUE(pri) << pri.error();
  EXPECT_EQ(*pub, pri->public_key());
  EXPECT_EQ(Bytes(pub->modulus().begin(), pub->modulus().end()), openssl_modulus_le(made.get()));
  EXPECT_EQ(pub->modulus_bits(), 1024u);

  auto cipher = pub->encrypt(kNonce);
  ASSERT_TRUE(cipher) << cipher.error();
  EXPECT_EQ(pri->decrypt(*cipher).value_or(Bytes{}), kNonce);
}

TEST(RsaKeys, MalformedOrForeignPemGivesAClearError) {
  PkeyPtr made = openssl_rsa_key(1024);
  ASSERT_NE(made, nullptr);
  const std::string public_pem = openssl_pem(made.get(), EVP_PKEY_PUBLIC_KEY, "type-specific");
  const std::string private_pem = openssl_pem(made.get(), EVP_PKEY_KEYPAIR, "type-specific");
  // The body starts after the 31-byte header line; its first character carries the DER tag.
  std::string bad_base64 = public_pem;
  bad_base64[40] = '*';
  std::string bad_der = public_pem;
  bad_der[31] = bad_der[31] == 'M' ? 'N' : 'M';
  const std::string truncated = public_pem.substr(0, public_pem.size() / 2);
  const std::string header_only = "-----BEGIN RSA PUBLIC KEY-----\n-----END RSA PUBLIC KEY-----\n";
  const std::string spki = openssl_pem(made.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  const std::string pkcs8 = openssl_pem(made.get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
  const std::string encrypted = openssl_pem(made.get(), EVP_PKEY_KEYPAIR, "type-specific", "secret");
  ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos) << encrypted;

  struct Case {
    const char* name;
    std::string pem;
    std::string error;  // the message's start; OpenSSL's reasons may follow
  };
  const std::string damaged = "RSA public key: damaged or encrypted PEM block";
  const Case public_cases[] = {
      {"empty", "", "RSA public key: no PEM block"},
      {"not PEM", "hello", "RSA public key: no PEM block"},
      {"header only", header_only, damaged},
      {"bad base64", bad_base64, damaged},
      {"bad DER", bad_der, damaged},
      {"truncated", truncated, "RSA public key: PEM block without END line"},
      {"SubjectPublicKeyInfo", spki, R"(RSA public key: PEM block "PUBLIC KEY" instead of "RSA PUBLIC KEY")"},
      {"private key", private_pem, R"(RSA public key: PEM block "RSA PRIVATE KEY" instead of "RSA PUBLIC KEY")"},
  };
  for (const Case& c : public_cases) {
    auto key = QPublicKey::from_pkcs1_pem(c.pem);
    ASSERT_FALSE(key) << c.name;
    EXPECT_TRUE(key.error().message().starts_with(c.error)) << c.name << ": " << key.error();
  }
  const Case private_cases[] = {
      {"empty", "", "RSA private key: no PEM block"},
      {"public key", public_pem, R"(RSA private key: PEM block "RSA PUBLIC KEY" instead of "RSA PRIVATE KEY")"},
      {"PKCS#8", pkcs8, R"(RSA private key: PEM block "PRIVATE KEY" instead of "RSA PRIVATE KEY")"},
      {"encrypted", encrypted, "RSA private key: damaged or encrypted PEM block"},
  };
  for (const Case& c : private_cases) {
    auto key = QPrivateKey::from_pkcs1_pem(c.pem);
    ASSERT_FALSE(key) << c.name;
    EXPECT_TRUE(key.error().message().starts_with(c.error)) << c.name << ": " << key.error();
  }
}

TEST(RsaKeys, AFileOfSeveralPublicKeysGivesEveryKeyInOrder) {
  PkeyPtr first = openssl_rsa_key(1024);
  PkeyPtr second = openssl_rsa_key(1024);
  ASSERT_TRUE(first && second);
  const std::string first_pem = openssl_pem(first.get(), EVP_PKEY_PUBLIC_KEY, "type-specific");
  const std::string second_pem = openssl_pem(second.get(), EVP_PKEY_PUBLIC_KEY, "type-specific");

  auto keys = QPublicKey::list_from_pkcs1_pem("# known peers\n" + first_pem + "\nrobot-2:\n" + second_pem);
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(Bytes((*keys)[0].modulus().begin(), (*keys)[0].modulus().end()), openssl_modulus_le(first.get()));
  EXPECT_EQ(Bytes((*keys)[1].modulus().begin(), (*keys)[1].modulus().end()), openssl_modulus_le(second.get()));

  const std::string private_pem = openssl_pem(second.get(), EVP_PKEY_KEYPAIR, "type-specific");
  EXPECT_EQ(error_of(QPublicKey::list_from_pkcs1_pem("no keys here")), "RSA public keys: no PEM block");
  EXPECT_EQ(error_of(QPublicKey::list_from_pkcs1_pem(first_pem + private_pem)),
            R"(RSA public key 2: PEM block "RSA PRIVATE KEY" instead of "RSA PUBLIC KEY")");
  EXPECT_TRUE(error_of(QPublicKey::list_from_pkcs1_pem(first_pem + second_pem.substr(0, 80)))
                  .starts_with("RSA public key 2: PEM block without END line"));
}

TEST(RsaKeys, GenerationRefusesSizesPeersCannotTake) {
  EXPECT_EQ(error_of(QPrivateKey::generate(511)), "RSA key generation: 511 bits outside 512 to 4096");
  EXPECT_EQ(error_of(QPrivateKey::generate(4097)), "RSA key generation: 4097 bits outside 512 to 4096");
}

}  // namespace
