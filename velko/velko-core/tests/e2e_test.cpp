#include <velko/core/e2e.hpp>

#include <sodium.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace e2e_test {
namespace {

using velko::core::E2eCipher;
using velko::core::Error;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes counting(std::uint8_t from, std::size_t n) {
  Bytes out(n);
  std::iota(out.begin(), out.end(), from);
  return out;
}

std::string hex(const Bytes& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The error's display text, or "ok".
template <class T>
std::string failure(const velko::core::Result<T>& result) {
  return result ? std::string("ok") : result.error().to_string();
}

class Envelope : public ::testing::Test {
 protected:
  const Bytes key_bytes_ = counting(0x00, 32);
  const Bytes nonce_bytes_ = counting(0xa0, 24);
  const E2eCipher cipher_{std::span<const std::uint8_t, 32>(key_bytes_.data(), 32)};

  std::span<const std::uint8_t, 24> nonce() const { return std::span<const std::uint8_t, 24>(nonce_bytes_.data(), 24); }
  Bytes sealed(std::string_view topic, std::string_view payload) const {
    return cipher_.seal_with_nonce(topic, bytes(payload), nonce()).value();
  }
  // An envelope whose box holds `plaintext` as it stands (no check of its layout).
  Bytes raw_envelope(const Bytes& plaintext) const {
    Bytes out = bytes("VLE1");
    out.insert(out.end(), nonce_bytes_.begin(), nonce_bytes_.end());
    Bytes box(plaintext.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(box.data(), plaintext.data(), plaintext.size(), nonce_bytes_.data(), key_bytes_.data());
    out.insert(out.end(), box.begin(), box.end());
    return out;
  }
};

TEST_F(Envelope, SealsTheKnownAnswerAndOpensItAgain) {
  const Bytes envelope = sealed("velko/acme/r1/a", "hello");
  EXPECT_EQ(hex(envelope), "564c4531" + hex(nonce_bytes_) +
                               "de7012e319570c02bc0fa8890212b135369ac17fee0d88811648562ed9da47e935f3b5c255e4");
  EXPECT_EQ(sealed("velko/acme/r1/a", "hello"), envelope);
  EXPECT_EQ(cipher_.open("velko/acme/r1/a", envelope).value(), bytes("hello"));
  const E2eCipher copy = cipher_;
  EXPECT_EQ(copy.open("velko/acme/r1/a", envelope).value(), bytes("hello"));
}

TEST_F(Envelope, AFreshNonceEverySeal) {
  const auto a = cipher_.seal("velko/acme/r1/a", bytes("hello"));
  const auto b = cipher_.seal("velko/acme/r1/a", bytes("hello"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(cipher_.open("velko/acme/r1/a", *a).value(), bytes("hello"));
  EXPECT_EQ(cipher_.open("velko/acme/r1/a", *b).value(), bytes("hello"));
}

TEST_F(Envelope, RefusesEveryBadEnvelopeWithItsOwnErrorInOrder) {
  const Bytes envelope = sealed("velko/acme/r1/a", "hello");
  Bytes short_vle1 = bytes("VLE1");
  short_vle1.resize(45, 0);
  Bytes other_magic = sealed("", "");
  ASSERT_EQ(other_magic.size(), 46u);
  other_magic[3] = '2';
  const Bytes long_topic = raw_envelope({0x00, 0x05, 'a', 'b', 'c'});  // declares 5, holds 3
  const Bytes other_key = counting(0x01, 32);
  const E2eCipher stranger(std::span<const std::uint8_t, 32>(other_key.data(), 32));
  struct Row {
    const char* name;
    const E2eCipher& cipher;
    std::string topic;
    Bytes envelope;
    std::string expected;
  };
  const Row rows[] = {
      {"45 bytes, even with the magic", cipher_, "", short_vle1, "invalid argument: e2e envelope is truncated"},
      {"46 bytes of another magic", cipher_, "", other_magic, "invalid argument: e2e envelope magic/version mismatch"},
      {"another key", stranger, "velko/acme/r1/a", envelope, "invalid argument: e2e authentication failed"},
      {"a declared topic beyond the plaintext", cipher_, "abc", long_topic,
       "invalid argument: e2e authenticated topic is truncated"},
      {"another topic", cipher_, "velko/acme/r1/b", envelope,
       "invalid argument: e2e ciphertext was published on the wrong topic"},
      {"a topic one byte longer", cipher_, "velko/acme/r1/a/", envelope,
       "invalid argument: e2e ciphertext was published on the wrong topic"},
      {"a topic one byte shorter", cipher_, "velko/acme/r1/", envelope,
       "invalid argument: e2e ciphertext was published on the wrong topic"},
      {"the empty topic and payload", cipher_, "", sealed("", ""), "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto opened = row.cipher.open(row.topic, row.envelope);
    EXPECT_EQ(failure(opened), row.expected);
    if (opened) {
      EXPECT_TRUE(opened->empty());
    } else {
      EXPECT_TRUE(opened.error().is<Error::Invalid>());
    }
  }
}

TEST_F(Envelope, AnyChangedByteFromTheNonceOnFailsAuthentication) {
  const Bytes envelope = sealed("velko/acme/r1/a", "hello");
  for (std::size_t offset = 4; offset < envelope.size(); ++offset) {
    Bytes changed = envelope;
    changed[offset] ^= 0x01;
    EXPECT_EQ(failure(cipher_.open("velko/acme/r1/a", changed)), "invalid argument: e2e authentication failed")
        << "offset " << offset;
  }
  Bytes cut = envelope;
  cut.pop_back();
  EXPECT_EQ(failure(cipher_.open("velko/acme/r1/a", cut)), "invalid argument: e2e authentication failed");
}

TEST_F(Envelope, TopicsUpTo65535BytesSeal) {
  const std::string longest(65535, 't');
  const auto envelope = cipher_.seal(longest, bytes("x"));
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->size(), 46u + 65535u + 1u);
  EXPECT_EQ(cipher_.open(longest, *envelope).value(), bytes("x"));
  EXPECT_EQ(failure(cipher_.seal(std::string(65536, 't'), bytes("x"))),
            "invalid argument: e2e topic is longer than 65535 bytes");
}

TEST(E2eKey, ReadsStandardBase64WithCanonicalPaddingOnly) {
  const std::string key = E2eCipher::generate_key_base64();
  ASSERT_EQ(key.size(), 44u);
  EXPECT_TRUE(key.ends_with('='));
  EXPECT_NE(E2eCipher::generate_key_base64(), key);
  const std::string padded_31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
  struct Row {
    std::string text;
    std::string expected;  // "ok" or the error's text (its start, for the decoder's part)
  };
  const Row rows[] = {
      {key, "ok"},
      {"  " + key + " \n", "ok"},
      {key.substr(0, 43), "invalid argument: e2e_key must be standard base64: "},
      {key.substr(0, 42) + "B=", "invalid argument: e2e_key must be standard base64: "},  // non-zero trailing bits
      {padded_31, "invalid argument: e2e_key must decode to exactly 32 bytes (got 31)"},
      {"", "invalid argument: e2e_key must decode to exactly 32 bytes (got 0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string got = failure(E2eCipher::from_base64(row.text));
    EXPECT_TRUE(got.starts_with(row.expected)) << got;
    if (row.expected.ends_with(": ")) {
      EXPECT_GT(got.size(), row.expected.size()) << "the decoder's reason follows";
    }
  }
  // The same key from its text and from its bytes seal alike.
  const auto from_text = E2eCipher::from_base64(key);
  ASSERT_TRUE(from_text);
  const auto envelope = from_text->seal("k", bytes("v"));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(E2eCipher::from_base64(" " + key + "\n")->open("k", *envelope).value(), bytes("v"));
}

}  // namespace
}  // namespace e2e_test
