#include <qurel/crypto/hmac.hpp>
#include <qurel/crypto/shake128.hpp>
#include <qurel/crypto/siphash.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace crypto = qurel::crypto;
using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Bytes key_of_length(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

std::string shake_hex(std::initializer_list<std::span<const std::uint8_t>> parts, std::size_t n) {
  Bytes out(n);
  auto done = crypto::shake128(parts, out);
  EXPECT_TRUE(done) << done.error();
  return hex(out);
}

std::string hmac_hex(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  auto digest = crypto::hmac::sign(key, data);
  EXPECT_TRUE(digest) << digest.error();
  return digest ? hex(*digest) : "";
}

TEST(Shake128, KnownAnswersPrefixesAndParts) {
  EXPECT_EQ(shake_hex({}, 32), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(shake_hex({bytes_of("The quick brown fox jumps over the lazy dog")}, 32),
            "f4202e3c5852f9182a0430fd8144f0a74b95e7417ecae17db0f8cfeed0e3e66e");
  // A short output is the start of a long one; parts hash as their concatenation.
  EXPECT_EQ(shake_hex({bytes_of("The quick brown fox jumps over the lazy dog")}, 4), "f4202e3c");
  EXPECT_EQ(shake_hex({bytes_of("The quick brown "), {}, bytes_of("fox jumps over the lazy dog")}, 32),
            "f4202e3c5852f9182a0430fd8144f0a74b95e7417ecae17db0f8cfeed0e3e66e");
  EXPECT_NE(shake_hex({bytes_of("ab"), bytes_of("c")}, 4), shake_hex({bytes_of("c"), bytes_of("ab")}, 4));
}

TEST(HmacSha3_256, KnownAnswersForKeysShorterThanEqualToAndLongerThanTheBlock) {
  struct Case {
    const char* name;
    std::size_t key_length;
    const char* message;
    const char* mac;
  };
  const Case cases[] = {
      {.name = "key shorter than the block", .key_length = 32, .message = "Sample message for keylen<blocklen",
       .mac = "4fe8e202c4f058e8dddc23d8c34e467343e23555e24fc2f025d598f558f67205"},
      {.name = "key of one block", .key_length = 136, .message = "Sample message for keylen=blocklen",
       .mac = "68b94e2e538a9be4103bebb5aa016d47961d4d1aa906061313b557f8af2c3faa"},
      {.name = "key longer than the block", .key_length = 168, .message = "Sample message for keylen>blocklen",
       .mac = "9bcf2c238e235c3ce88404e813bd2f3a97185ac6f238c63d6229a00b07974258"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hmac_hex(key_of_length(c.key_length), bytes_of(c.message)), c.mac) << c.name;
  }
}

// Python's hmac module is an independent implementation; the lengths straddle the block size,
// where a wrong key preparation would show, and include the empty key and message.
TEST(HmacSha3_256, AgreesWithPythonsHmacModule) {
  constexpr const char* kPython = "/usr/bin/python3";
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  const std::size_t key_lengths[] = {0, 1, 64, 135, 136, 137, 300};
  const std::size_t data_lengths[] = {0, 8, 200};

  std::string command = std::string(kPython) +
                        " -c 'import hashlib, hmac, sys\n"
                        "if \"sha3_256\" not in hashlib.algorithms_available: print(\"no-sha3\"); sys.exit()\n"
                        "a = sys.argv[1:]\n"
                        "for k, d in zip(a[::2], a[1::2]):\n"
                        "    print(hmac.new(bytes.fromhex(k[1:]), bytes.fromhex(d[1:]), hashlib.sha3_256).hexdigest())'";
  std::vector<std::string> expected_by_us;
  std::uint8_t next = 0x31;
  for (const std::size_t k : key_lengths) {
    for (const std::size_t d : data_lengths) {
      Bytes key(k);
      Bytes data(d);
      for (auto& b : key) b = next = static_cast<std::uint8_t>(next * 5 + 3);
      for (auto& b : data) b = next = static_cast<std::uint8_t>(next * 5 + 3);
      // An "x" before each hex string keeps empty ones as arguments.
      command += " x" + hex(key) + " x" + hex(data);
      expected_by_us.push_back(hmac_hex(key, data));
    }
  }

  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ASSERT_EQ(pclose(pipe), 0) << output;
  if (output == "no-sha3\n") GTEST_SKIP() << kPython << " has no SHA3-256 in hashlib";

  std::istringstream lines(output);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, expected_by_us.size()) << output;
    EXPECT_EQ(expected_by_us[i], line) << "case " << i;
  }
  EXPECT_EQ(i, expected_by_us.size());
}

}  // namespace

namespace {

// Values of CPython 3.11's bytes hash with PYTHONHASHSEED=0 (SipHash-1-3 with a zero key),
// over bytes (i * 7 + 1) mod 256: every tail length of the last 8-byte block.
TEST(SipHash13, KnownAnswers) {
  Bytes ascending(32);
  for (std::size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(crypto::siphash13(ascending), std::uint64_t{0x31ef8061c910629b});

  const std::pair<std::size_t, std::uint64_t> rows[] = {
      {1, 0x44bc103b1f8540ed}, {7, 0xb41012aeee05c7d4},  {8, 0xd22d9341176d0728},  {9, 0x4ec42971d570753b},
      {15, 0x566f711d32f59152}, {16, 0x7e6bfb8bf1d36ac4}, {33, 0x729795352b859e03},
  };
  for (const auto& [len, expected] : rows) {
    Bytes data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(crypto::siphash13(data), expected) << len << " bytes";
  }
}

}  // namespace
