#include <velko/core/base64.hpp>

#include <qurel/config/describe.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>

namespace velko::core::base64 {

namespace detail::base64 {

void init_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: the process cannot go on
    return true;
  }();
  (void)ready;
}

std::string encode(const std::uint8_t* bytes, std::size_t size, int variant) {
  init_sodium();
  std::string out(sodium_base64_encoded_len(size, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The value of one character of the alphabet, or -1.
int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

DecodeError invalid_character(std::string_view text, std::size_t at) {
  return {fmt::format("invalid character {}", qurel::config::debug_quote(text.substr(at, 1))), at};
}

// Why libsodium refused a text whose data characters end at `stop`.
DecodeError refusal(std::string_view text, std::size_t stop, bool url) {
  if (stop < text.size() && text[stop] != '=') return invalid_character(text, stop);
  switch (stop % 4) {
    case 1: return {"incomplete final group", stop - 1};
    case 2:
    case 3: {
      const int last = value_of(text[stop - 1], url);
      const int unused = stop % 4 == 2 ? 0x0F : 0x03;
      if ((last & unused) != 0) return {"non-zero trailing bits", stop - 1};
      break;
    }
    default: break;
  }
  return {"missing or invalid padding", stop};
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, int variant) {
  init_sodium();
  const bool url = variant == sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  const char* end = nullptr;
  // With an end pointer libsodium stops at the first character it cannot use instead of
  // failing, and still reports success ("key " decodes as "key"): the end is checked here.
  const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end, variant);
  if (rc != 0) {
    // libsodium does not say why; the data characters (padding is not data) tell.
    std::size_t data_end = 0;
    while (data_end < text.size() && value_of(text[data_end], url) >= 0) ++data_end;
    return std::unexpected(refusal(text, data_end, url));
  }
  const auto stop = static_cast<std::size_t>(end - text.data());
  if (stop != text.size()) {
    return std::unexpected(invalid_character(text, stop));
  }
  out.resize(size);
  return out;
}

}  // namespace detail::base64

std::string DecodeError::to_string() const { return fmt::format("{} at offset {}", what, offset); }

std::string encode(std::span<const std::uint8_t> bytes) {
  return detail::base64::encode(bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
}

std::string encode(std::string_view bytes) {
  return detail::base64::encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                sodium_base64_VARIANT_ORIGINAL);
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  return detail::base64::decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::string encode_url_unpadded(std::span<const std::uint8_t> bytes) {
  return detail::base64::encode(bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string encode_url_unpadded(std::string_view bytes) {
  return detail::base64::encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode_url_unpadded(std::string_view text) {
  return detail::base64::decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace velko::core::base64
