// Base64 in the two forms the system exchanges: the standard alphabet with canonical "="
// padding (keys and certificates in configuration and records), and the URL-safe alphabet
// without padding (the segments of a JSON web token). Decoding is strict: the whole text
// must be one canonical encoding — no missing or extra padding, no non-zero bits after the
// last byte, no character of the other alphabet, no white space (trim first where a text may
// carry some).
// Thread safety: pure functions (the codec's one-time set-up is thread-safe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::core::base64 {

// Why a text is not base64, and where: "invalid character ' ' at offset 44".
struct DecodeError {
  std::string what;
  std::size_t offset = 0;

  std::string to_string() const;
};

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

std::string encode_url_unpadded(std::span<const std::uint8_t> bytes);
std::string encode_url_unpadded(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, DecodeError> decode_url_unpadded(std::string_view text);

}  // namespace velko::core::base64
