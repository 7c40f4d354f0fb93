#include <qurel/protocol/qurel_id.hpp>
#include <qurel/result/assert.hpp>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "text_parse.hpp"

namespace qurel::protocol {
namespace {

using Bytes = std::array<std::uint8_t, QurelIdProto::kMaxSize>;

bool is_zero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

QError id_error(std::string_view text, std::string_view cause) {
  return QERR("Invalid id: {} - {}", text, cause);
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(detail::hex_digits()[b >> 4]);
    out.push_back(detail::hex_digits()[b & 0x0F]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

QurelIdProto QurelIdProto::rand() {
  Bytes bytes{};
  do {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // getrandom only fails for bad arguments or a kernel without it (before Linux 3.17).
      QUREL_ASSERT(n > 0, "the operating system's random source serves node ids");
      filled += static_cast<std::size_t>(n);
    }
  } while (is_zero(bytes));
  return QurelIdProto(bytes);
}

QResult<QurelIdProto> QurelIdProto::from_str(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::unexpected(QERR("Invalid id: {} - uppercase hexadecimal is not accepted, use lowercase", text));
  }
  if (text.empty()) {
    return std::unexpected(id_error(text, "Empty strings are not valid"));
  }
  if (text.front() == '0') {
    return std::unexpected(id_error(text, "Leading 0s are not valid"));
  }
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::unexpected(id_error(text, "invalid digit found in string"));
  }
  // Accumulate into the 16 LSB-first bytes: value = value * 16 + digit, watching the top
  // nibble for overflow before each shift. Errors are reported in reading order.
  Bytes bytes{};
  for (char c : digits) {
    const int digit = hex_value(c);
    if (digit < 0) {
      return std::unexpected(id_error(text, "invalid digit found in string"));
    }
    if ((bytes[kMaxSize - 1] & 0xF0) != 0) {
      return std::unexpected(id_error(text, "number too large to fit in target type"));
    }
    for (std::size_t i = kMaxSize - 1; i > 0; --i) {
      bytes[i] = static_cast<std::uint8_t>((bytes[i] << 4) | (bytes[i - 1] >> 4));
    }
    bytes[0] = static_cast<std::uint8_t>((bytes[0] << 4) | digit);
  }
  if (is_zero(bytes)) {
    return std::unexpected(id_error(text, "The value 0 is not valid"));
  }
  return QurelIdProto(bytes);
}

QResult<QurelIdProto> QurelIdProto::try_from(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxSize) {
    return std::unexpected(QERR("Invalid id: {} - Maximum ID size ({} bytes) exceeded: {}", hex_of(bytes), kMaxSize,
                                bytes.size()));
  }
  Bytes stored{};
  std::copy(bytes.begin(), bytes.end(), stored.begin());
  if (is_zero(stored)) {
    return std::unexpected(id_error(hex_of(bytes), "The value 0 is not valid"));
  }
  return QurelIdProto(stored);
}

std::size_t QurelIdProto::size() const {
  std::size_t n = kMaxSize;
  while (n > 1 && bytes_[n - 1] == 0) {
    --n;
  }
  return n;
}

std::string QurelIdProto::to_string() const {
  std::string out;
  out.reserve(kMaxSize * 2);
  for (std::size_t i = size(); i-- > 0;) {
    const std::uint8_t b = bytes_[i];
    if (!out.empty() || (b >> 4) != 0) {
      out.push_back(detail::hex_digits()[b >> 4]);
    }
    out.push_back(detail::hex_digits()[b & 0x0F]);
  }
  return out;
}

}  // namespace qurel::protocol

std::size_t std::hash<qurel::protocol::QurelIdProto>::operator()(
    const qurel::protocol::QurelIdProto& id) const noexcept {
  // The bytes are random for generated ids; fold them into one word (FNV-1a keeps
  // hand-picked small ids apart too).
  std::size_t h = 14695981039346656037ULL;
  for (std::uint8_t b : id.to_le_bytes()) {
    h = (h ^ b) * 1099511628211ULL;
  }
  return h;
}
