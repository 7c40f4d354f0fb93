// Sealed telemetry: which key telemetry is sealed to, and the envelope, opened with libsodium
// and the recipient's key pair made by the test.
#include <velko/network/brain_crypto.hpp>
#include <velko/network/internal/brain_crypto.hpp>
#include <velko/network/test_support/sealed_box.hpp>

#include <velko/core/base64.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace brain_crypto_test {
namespace {

namespace bc = velko::network::brain_crypto;
using velko::core::base64::encode;

using velko::network::test_support::KeyPair;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

std::optional<std::vector<std::uint8_t>> open(const std::vector<std::uint8_t>& envelope, const KeyPair& to) {
  return velko::network::test_support::open_envelope(envelope, to);
}

TEST(ResolveSealPubkey, VariableOverridesTheBuiltInKeyAndInvalidMeansNone) {
  const KeyPair builtin;
  const KeyPair other;
  const std::string builtin_text = encode(builtin.pk);
  const std::string other_text = encode(other.pk);
  // 32 bytes of 0xFF: "/" 42 times, then "8=", so the URL-safe form differs from it.
  const std::string ones = encode(bytes(32, 0xFF));
  std::string url_safe = ones;
  for (char& c : url_safe) c = c == '/' ? '_' : c;
  bc::PublicKey all_ones;
  all_ones.fill(0xFF);

  struct Row {
    const char* name;
    std::optional<std::string> variable;
    std::string builtin;
    std::optional<bc::PublicKey> key;
  };
  const std::vector<Row> rows = {
      {"unset: the built-in key", std::nullopt, builtin_text, builtin.pk},
      {"unset, no built-in key", std::nullopt, "", std::nullopt},
      {"OFF with blanks around it", " \tOFF \n", builtin_text, std::nullopt},
      {"none", "none", builtin_text, std::nullopt},
      {"NONE", "NONE", builtin_text, std::nullopt},
      {"empty", "", builtin_text, std::nullopt},
      {"blank", " \u3000 ", builtin_text, std::nullopt},
      {"a key with leading blanks and a trailing newline", "   " + other_text + "\n", builtin_text, other.pk},
      {"a key with '/' in it", ones, builtin_text, all_ones},
      {"31 bytes", encode(bytes(31, 7)), builtin_text, std::nullopt},
      {"33 bytes", encode(bytes(33, 7)), builtin_text, std::nullopt},
      {"URL-safe text", url_safe, builtin_text, std::nullopt},
      {"no padding", ones.substr(0, 43), builtin_text, std::nullopt},
      {"white space inside", other_text.substr(0, 20) + " " + other_text.substr(20), builtin_text, std::nullopt},
      {"a key is found without a built-in one", other_text, "", other.pk},
  };
  for (const Row& row : rows) {
    const auto variable = row.variable ? std::optional<std::string_view>(*row.variable) : std::nullopt;
    EXPECT_EQ(bc::resolve_seal_pubkey(variable, row.builtin), row.key) << row.name;
  }
}

TEST(ResolveSealPubkey, ReadsTheEnvironmentOnEveryCall) {
  const char* name = "VELKO_BRAIN_PUBKEY";
  const char* saved = std::getenv(name);
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  const KeyPair key;
  setenv(name, (" " + encode(key.pk) + "\n").c_str(), 1);
  EXPECT_EQ(bc::resolve_seal_pubkey(), key.pk);
  setenv(name, "Off", 1);
  EXPECT_EQ(bc::resolve_seal_pubkey(), std::nullopt);
  if (before) {
    setenv(name, before->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

TEST(Seal, EnvelopeIsTheMagicThenASealedBoxThatOpensToThePayload) {
  const KeyPair recipient;
  std::vector<std::uint8_t> payload(100);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);

  const auto first = bc::seal(recipient.pk, payload);
  const auto second = bc::seal(recipient.pk, payload);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 152u);
  EXPECT_NE(*first, *second) << "a fresh ephemeral key for every envelope";
  EXPECT_EQ(open(*first, recipient), payload);
  EXPECT_EQ(open(*second, recipient), payload);
  EXPECT_EQ(open(*first, KeyPair()), std::nullopt) << "another key pair cannot open it";

  const auto empty = bc::seal(recipient.pk, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 52u);
  EXPECT_EQ(open(*empty, recipient), std::vector<std::uint8_t>());
}

TEST(Seal, AllZeroRecipientKeyGivesNoEnvelope) {
  const bc::PublicKey zero{};
  EXPECT_EQ(bc::seal(zero, bytes(10, 1)), std::nullopt);
}

// The sealed box's construction, written out: an ephemeral key pair; nonce = the 24-byte
// unkeyed BLAKE2b of the ephemeral then the recipient public key; crypto_box under it.
std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce_of(const std::uint8_t* ephemeral, const bc::PublicKey& recipient) {
  std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, nonce.size());
  crypto_generichash_update(&state, ephemeral, crypto_box_PUBLICKEYBYTES);
  crypto_generichash_update(&state, recipient.data(), recipient.size());
  crypto_generichash_final(&state, nonce.data(), nonce.size());
  return nonce;
}

TEST(Seal, MatchesTheSealedBoxConstructionBothWays) {
  const KeyPair recipient;
  const std::vector<std::uint8_t> payload = {'n', 'e', 't', 'w', 'o', 'r', 'k'};

  // Built by hand, opened as an envelope.
  const KeyPair ephemeral;
  std::vector<std::uint8_t> envelope = {'V', 'E', 'N', '1'};
  envelope.insert(envelope.end(), ephemeral.pk.begin(), ephemeral.pk.end());
  std::vector<std::uint8_t> box(crypto_box_MACBYTES + payload.size());
  const auto nonce = nonce_of(ephemeral.pk.data(), recipient.pk);
  ASSERT_EQ(crypto_box_easy(box.data(), payload.data(), payload.size(), nonce.data(), recipient.pk.data(),
                            ephemeral.sk.data()),
            0);
  envelope.insert(envelope.end(), box.begin(), box.end());
  EXPECT_EQ(open(envelope, recipient), payload);

  // Sealed, opened by hand: bytes 4 to 36 are the ephemeral key, the tag comes before the text.
  const auto sealed = bc::seal(recipient.pk, payload);
  ASSERT_TRUE(sealed);
  const std::uint8_t* ephemeral_pk = sealed->data() + 4;
  std::vector<std::uint8_t> opened(payload.size());
  EXPECT_EQ(crypto_box_open_easy(opened.data(), sealed->data() + 36, sealed->size() - 36,
                                 nonce_of(ephemeral_pk, recipient.pk).data(), ephemeral_pk, recipient.sk.data()),
            0);
  EXPECT_EQ(opened, payload);
}

}  // namespace
}  // namespace brain_crypto_test
