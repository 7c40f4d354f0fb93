#include <qurel/protocol/utf8.hpp>

#include <cstddef>
#include <cstring>

namespace qurel::protocol {

namespace {

// The length of the well-formed sequence that starts at s[i] (i < s.size()), or 0 when it
// is ill-formed; `valid_prefix` then holds how many of its bytes could still have begun one.
std::size_t sequence_at(std::span<const std::uint8_t> s, std::size_t i, std::size_t& valid_prefix) {
  const std::uint8_t b = s[i];
  valid_prefix = 1;
  if (b < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  const std::size_t n = s.size();
  if (i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) return 0;
  valid_prefix = 2;
  for (std::size_t k = 2; k < len; ++k) {
    if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return 0;
    valid_prefix = k + 1;
  }
  return len;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Keys and names are mostly ASCII: eight bytes at a time while none has its top bit.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t prefix;
    const std::size_t len = sequence_at(s, i, prefix);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::span<const std::uint8_t> s) { return !first_invalid_utf8(s).has_value(); }

bool is_valid_utf8(std::string_view text) { return is_valid_utf8(bytes_of(text)); }

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const auto s = bytes_of(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t prefix;
    const std::size_t len = sequence_at(s, i, prefix);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace qurel::protocol
