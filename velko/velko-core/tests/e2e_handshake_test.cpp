#include <velko/core/base64.hpp>
#include <velko/core/e2e.hpp>
#include <velko/core/e2e_handshake.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sodium.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace e2e_handshake_test {
namespace {

using velko::core::E2eCipher;
using velko::core::E2eHandshakeServer;
using velko::core::Result;
namespace base64 = velko::core::base64;
namespace e2e = velko::core::e2e;

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kNow = 1'800'000'000;
const std::string kJoinKey = e2e::handshake_topic("acme", "r1");

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : result.error().to_string();
}

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::array<std::uint8_t, 32> filled(std::uint8_t value) {
  std::array<std::uint8_t, 32> out;
  out.fill(value);
  return out;
}

std::string hex(std::span<const std::uint8_t> data) {
  std::string out;
  for (std::uint8_t b : data) out += fmt::format("{:02x}", b);
  return out;
}

// A key pair made at test time that signs tokens.
class Signer {
 public:
  static Signer ec(const char* curve) { return Signer(EVP_EC_gen(curve)); }
  static Signer rsa() { return Signer(EVP_RSA_gen(2048)); }

  std::string public_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) throw std::runtime_error("PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }

  // "header.claims.signature", the signature R ‖ S (`der`: as OpenSSL makes it).
  std::string token(std::string_view header, std::string_view claims, bool der = false) const {
    return sign(base64::encode_url_unpadded(header) + "." + base64::encode_url_unpadded(claims), der);
  }

  // `signed_text` followed by "." and its signature.
  std::string sign(const std::string& signed_text, bool der = false) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t size = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(signed_text.data()),
                       signed_text.size()) != 1) {
      throw std::runtime_error("sign");
    }
    Bytes signature(size);
    if (EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(signed_text.data()),
                       signed_text.size()) != 1) {
      throw std::runtime_error("sign");
    }
    signature.resize(size);
    if (!der && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_EC) signature = raw(signature);
    return signed_text + "." + base64::encode_url_unpadded(signature);
  }

 private:
  explicit Signer(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("key generation");
  }
  // R ‖ S, each padded to the curve's size.
  Bytes raw(const Bytes& der) const {
    const unsigned char* in = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size())),
                                                             ECDSA_SIG_free);
    const int half = (EVP_PKEY_get_bits(key_.get()) + 7) / 8;
    Bytes out(static_cast<std::size_t>(2 * half));
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), half);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + half, half);
    return out;
  }

  std::shared_ptr<EVP_PKEY> key_;
};

const Signer& cloud() {
  static const Signer s = Signer::ec("P-256");
  return s;
}

constexpr const char* kEs256 = R"({"alg":"ES256","typ":"JWT"})";

// The claims of a browser's token for acme/r1 with `public_key` and `nonce`, expiring at `exp`.
nlohmann::ordered_json claims(std::string_view public_key, std::string_view nonce, std::uint64_t exp = kNow + 300) {
  return {{"org", "acme"}, {"robot", "r1"},          {"role", "browser"}, {"public_key", public_key},
          {"nonce", nonce}, {"aud", "velko-e2e"}, {"exp", exp}};
}

// An operator's side of a join: its key pair and nonce.
struct Client {
  std::array<std::uint8_t, crypto_kx_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_kx_SECRETKEYBYTES> secret_key{};
  std::array<std::uint8_t, 16> nonce{};

  static Client fresh() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    Client c;
    crypto_kx_keypair(c.public_key.data(), c.secret_key.data());
    randombytes_buf(c.nonce.data(), c.nonce.size());
    return c;
  }
  std::string key_text() const { return base64::encode(public_key); }
  std::string nonce_text() const { return base64::encode(nonce); }
  // answer checks tokens at the wall clock's time.
  std::string attestation() const {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto now_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count());
    return cloud().token(kEs256, claims(key_text(), nonce_text(), now_s + 300).dump());
  }
  std::string request(std::string attestation_text) const {
    return nlohmann::ordered_json{{"version", 1},
                                  {"client_public_key", key_text()},
                                  {"client_nonce", nonce_text()},
                                  {"attestation", std::move(attestation_text)}}
        .dump();
  }
  std::string request() const { return request(attestation()); }
  // The epoch key out of a response, opened with this client's receive key and `binding`.
  Result<Bytes> unwrap(const nlohmann::json& response, const std::string& binding, std::string_view server_key) const {
    std::array<std::uint8_t, crypto_kx_SESSIONKEYBYTES> rx{}, tx{};
    const Bytes server = base64::decode(server_key).value();
    if (crypto_kx_client_session_keys(rx.data(), tx.data(), public_key.data(), secret_key.data(), server.data()) != 0) {
      throw std::runtime_error("client key exchange");
    }
    return E2eCipher(rx).open(binding, base64::decode(response.at("wrapped_epoch_key").get<std::string>()).value());
  }
};

const std::array<std::uint8_t, 32> kEpoch = filled(0x5a);

E2eHandshakeServer attested_server() {
  E2eHandshakeServer server = E2eHandshakeServer::create(kEpoch);
  server.set_identity("acme", "r1", "robot-attestation", cloud().public_pem());
  return server;
}

TEST(JoinHandshake, MatchesLibsodiumsKnownAnswer) {
  const auto seed = filled(0x01);
  const E2eHandshakeServer server = E2eHandshakeServer::create_from_seed(kEpoch, seed, {.allow_unattested_join = true});
  ASSERT_EQ(server.public_key_base64(), "qy/KMomDIsII+y2rUEi9Q8NVxkMPWIiXy1dJYc+pgG8=");
  Client client;
  const auto client_seed = filled(0x02);
  crypto_kx_seed_keypair(client.public_key.data(), client.secret_key.data(), client_seed.data());
  auto response = server.answer(kJoinKey, bytes(client.request("")));
  ASSERT_TRUE(response) << response.error();
  const auto json = nlohmann::json::parse(*response);
  // The server's transmit key, as libsodium computes it for these two seeds, opens the wrap.
  Bytes tx(32);
  std::size_t length = 0;
  const std::string known = "b41ff005bf697490589ef3306ed9c0250d262947305966b8aa8a7e435a73df2e";
  ASSERT_EQ(sodium_hex2bin(tx.data(), tx.size(), known.data(), known.size(), nullptr, &length, nullptr), 0);
  const std::string binding = e2e::wrap_binding(kJoinKey, json["client_nonce"].get<std::string>(), server.nonce_base64());
  auto opened = E2eCipher(std::span<const std::uint8_t, 32>(tx.data(), 32))
                    .open(binding, base64::decode(json["wrapped_epoch_key"].get<std::string>()).value());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(hex(*opened), hex(kEpoch));
}

TEST(JoinHandshake, HandsTheEpochKeyToAnAttestedClientBoundToTheJoinKey) {
  const E2eHandshakeServer server = attested_server();
  const Client client = Client::fresh();
  auto first = server.answer(kJoinKey, bytes(client.request()));
  auto second = server.answer(kJoinKey, bytes(client.request()));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  const auto a = nlohmann::json::parse(*first);
  const auto b = nlohmann::json::parse(*second);
  EXPECT_EQ(std::string(first->begin(), first->end()),
            nlohmann::ordered_json({{"version", 1},
                                    {"server_public_key", server.public_key_base64()},
                                    {"server_nonce", server.nonce_base64()},
                                    {"client_nonce", client.nonce_text()},
                                    {"wrapped_epoch_key", a["wrapped_epoch_key"]},
                                    {"attestation", "robot-attestation"}})
                .dump());
  EXPECT_EQ(server.public_key_base64().size(), 44u);
  EXPECT_EQ(server.nonce_base64().size(), 24u);

  const std::string binding = e2e::wrap_binding(kJoinKey, a["client_nonce"].get<std::string>(),
                                                a["server_nonce"].get<std::string>());
  EXPECT_EQ(binding, kJoinKey + "|" + client.nonce_text() + "|" + server.nonce_base64() + "|epoch-key");
  auto opened = client.unwrap(a, binding, server.public_key_base64());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(hex(*opened), hex(kEpoch));
  const std::string elsewhere = e2e::wrap_binding(e2e::handshake_topic("acme", "r2"), a["client_nonce"].get<std::string>(),
                                                  a["server_nonce"].get<std::string>());
  EXPECT_EQ(outcome(client.unwrap(a, elsewhere, server.public_key_base64())),
            "invalid argument: e2e ciphertext was published on the wrong topic");
  EXPECT_NE(a["wrapped_epoch_key"], b["wrapped_epoch_key"]);
  auto again = client.unwrap(b, binding, server.public_key_base64());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(hex(*again), hex(kEpoch));
}

TEST(JoinHandshake, ChecksTheOperatorsTokenExactly) {
  const Client client = Client::fresh();
  const std::string pk = client.key_text();
  const std::string nonce = client.nonce_text();
  const auto signed_claims = [&](nlohmann::ordered_json c) { return cloud().token(kEs256, c.dump()); };
  auto aud_list = claims(pk, nonce);
  aud_list["aud"] = nlohmann::json::array({"velko-e2e"});
  auto operator_role = claims(pk, nonce);
  operator_role["role"] = "operator";
  auto wrong_aud = claims(pk, nonce);
  wrong_aud["aud"] = "velko-e2e-test";
  auto unpadded = claims(pk, nonce);
  unpadded["nonce"] = nonce.substr(0, nonce.find('='));
  auto no_exp = claims(pk, nonce);
  no_exp.erase("exp");
  std::string tampered = signed_claims(claims(pk, nonce));
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  const std::string der = cloud().token(kEs256, claims(pk, nonce).dump(), true);
  const std::size_t der_size = base64::decode_url_unpadded(der.substr(der.rfind('.') + 1)).value().size();
  const std::string valid = signed_claims(claims(pk, nonce));
  // Claims whose length needs padding (an ignored member makes it so), signed as sent, so that
  // only the padding can refuse them.
  auto padded_body = claims(pk, nonce);
  for (padded_body["jti"] = ""; padded_body.dump().size() % 3 == 0;) {
    padded_body["jti"] = padded_body["jti"].get<std::string>() + "x";
  }
  const std::string padded_body_text = padded_body.dump();
  std::string padded_text = base64::encode_url_unpadded(std::string_view(kEs256)) + "." +
                            base64::encode_url_unpadded(padded_body_text);
  padded_text.append(padded_body_text.size() % 3 == 1 ? 2 : 1, '=');
  const std::string padded_claims = cloud().sign(padded_text);
  const Signer p384 = Signer::ec("P-384");

  const std::string bad = "invalid argument: invalid E2E identity attestation: ";
  const std::string mismatch = "invalid argument: E2E identity attestation does not match the handshake";
  const struct {
    const char* name;
    std::string token;
    std::string key;
    std::string expected;
  } rows[] = {
      {"valid", valid, cloud().public_pem(), "ok"},
      {"expired 30 s ago", signed_claims(claims(pk, nonce, kNow - 30)), cloud().public_pem(), "ok"},
      {"expired 61 s ago", signed_claims(claims(pk, nonce, kNow - 61)), cloud().public_pem(), bad + "the token has expired"},
      {"aud a list", signed_claims(aud_list), cloud().public_pem(),
       bad + "invalid type: sequence, expected a string at line 1 column 146"},
      {"another aud", signed_claims(wrong_aud), cloud().public_pem(), bad + "the audience is not velko-e2e"},
      {"no exp", signed_claims(no_exp), cloud().public_pem(), bad + "missing field `exp` at line 1 column 1"},
      {"role operator", signed_claims(operator_role), cloud().public_pem(), mismatch},
      {"nonce unpadded", signed_claims(unpadded), cloud().public_pem(), mismatch},
      {"tampered signature", tampered, cloud().public_pem(), bad + "the signature does not verify"},
      {"alg none", base64::encode_url_unpadded(std::string_view(R"({"alg":"none"})")) + "." +
                       base64::encode_url_unpadded(claims(pk, nonce).dump()) + ".",
       cloud().public_pem(), bad + "algorithm none is not accepted, only ES256"},
      {"alg HS256", Signer::ec("P-256").token(R"({"alg":"HS256"})", claims(pk, nonce).dump()), cloud().public_pem(),
       bad + "algorithm HS256 is not accepted, only ES256"},
      {"a P-384 key", p384.token(kEs256, claims(pk, nonce).dump()), p384.public_pem(),
       bad + "ES256 needs a P-256 key, not one on secp384r1"},
      {"a DER signature", der, cloud().public_pem(),
       bad + fmt::format("an ES256 signature is 64 bytes R and S (got {})", der_size)},
      {"padded claims", padded_claims, cloud().public_pem(), bad + "the claims segment is not base64url without padding"},
      {"two segments", valid.substr(0, valid.rfind('.')), cloud().public_pem(), bad + "a token has three segments"},
      {"an RSA key", valid, Signer::rsa().public_pem(),
       "invalid argument: invalid E2E verification key: not an elliptic-curve key"},
      {"no key", valid, "not a key", "invalid argument: invalid E2E verification key: "},
  };
  for (const auto& row : rows) {
    const std::string got = outcome(e2e::verify_attestation(row.token, row.key, "acme", "r1", pk, nonce, kNow));
    if (row.expected.ends_with(": ") || row.name == std::string_view("padded claims")) {
      EXPECT_TRUE(got.starts_with(row.expected) && got.size() > row.expected.size()) << row.name << ": " << got;
    } else {
      EXPECT_EQ(got, row.expected) << row.name;
    }
  }
}

TEST(JoinHandshake, RefusesMalformedRequestsBeforeAnyKeyExchange) {
  const E2eHandshakeServer server = E2eHandshakeServer::create(kEpoch, {.allow_unattested_join = true});
  const Client client = Client::fresh();
  const auto with = [&](const char* member, nlohmann::json value) {
    auto request = nlohmann::ordered_json::parse(client.request(""));
    request[member] = std::move(value);
    return request.dump();
  };
  std::string exact = client.request("");
  exact.insert(exact.size() - 1, std::string(4096 - exact.size(), ' '));
  const std::string over = exact.substr(0, exact.size() - 1) + " }";
  const struct {
    const char* name;
    std::string request;
    std::string expected;
  } rows[] = {
      {"4,096 bytes", exact, "ok"},
      {"4,097 bytes", over, "invalid argument: e2e join request is too large"},
      {"version 2", with("version", 2), "invalid argument: unsupported e2e handshake version 2"},
      {"version 256", with("version", 256),
       "invalid argument: invalid e2e join request: invalid value: integer `256`, expected u8 at line 1 column 12"},
      {"version -1", with("version", -1),
       "invalid argument: invalid e2e join request: invalid value: integer `-1`, expected u8 at line 1 column 12"},
      {"a repeated member", R"({"version":1,"version":1})",
       "invalid argument: invalid e2e join request: duplicate field `version` at line 1 column 14"},
      {"no attestation", R"({"version":1,"client_public_key":"","client_nonce":""})",
       "invalid argument: invalid e2e join request: missing field `attestation` at line 1 column 1"},
      {"not JSON", "version=1", "invalid argument: invalid e2e join request: "},
      {"a 31-byte key", with("client_public_key", base64::encode(Bytes(31, 7))),
       "invalid argument: client_public_key must decode to exactly 32 bytes (got 31)"},
      {"a key in URL-safe base64", with("client_public_key", base64::encode_url_unpadded(Bytes(32, 0xfb))),
       "invalid argument: client_public_key must be standard base64: "},
      {"a 15-byte nonce", with("client_nonce", base64::encode(Bytes(15, 7))),
       "invalid argument: client_nonce must decode to exactly 16 bytes (got 15)"},
      {"an all-zero key", with("client_public_key", base64::encode(Bytes(32, 0))),
       "invalid argument: invalid client X25519 public key"},
  };
  for (const auto& row : rows) {
    const std::string got = outcome(server.answer(kJoinKey, bytes(row.request)));
    if (row.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(row.expected) && got.size() > row.expected.size()) << row.name << ": " << got;
    } else {
      EXPECT_EQ(got, row.expected) << row.name;
    }
  }
  EXPECT_EQ(exact.size(), 4096u);
  EXPECT_EQ(over.size(), 4097u);
}

TEST(JoinHandshake, AnswersWithoutIdentityOnlyWhenAllowed) {
  const Client client = Client::fresh();
  const E2eHandshakeServer strict = E2eHandshakeServer::create(kEpoch);
  EXPECT_EQ(outcome(strict.answer(kJoinKey, bytes(client.request("anything")))),
            "invalid argument: e2e join refused: robot identity attestation is not available yet");
  const E2eHandshakeServer open = E2eHandshakeServer::create(kEpoch, {.allow_unattested_join = true});
  auto response = open.answer(kJoinKey, bytes(client.request("anything")));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(nlohmann::json::parse(*response)["attestation"], "");

  // Once an identity is installed, its check applies whatever the option.
  open.set_identity("acme", "r1", "robot-attestation", cloud().public_pem());
  EXPECT_EQ(outcome(open.answer(kJoinKey, bytes(client.request("anything")))),
            "invalid argument: invalid E2E identity attestation: a token has three segments");
  EXPECT_EQ(outcome(open.answer(kJoinKey, bytes(client.request()))), "ok");
  // A robot attestation that cannot be written as JSON text fails the answer.
  open.set_identity("acme", "r1", "\xff", cloud().public_pem());
  EXPECT_TRUE(outcome(open.answer(kJoinKey, bytes(client.request())))
                  .starts_with("invalid argument: failed to encode e2e join response: "));
}

}  // namespace
}  // namespace e2e_handshake_test
