// QBytes: a payload: an ordered list of slices of shared, immutable buffers (a QBuf), whose
// bytes are the slices' bytes in order. Built from an owned vector or string without copying
// (the value becomes the shared buffer), from borrowed bytes or text by copying them, and from
// a QBuf by sharing its slices (a received payload, a shared-memory buffer).
// Thread safety: a value type; copies share the buffers and may be used from any thread.
#pragma once

#include <qurel/buffers/contiguous_bytes.hpp>
#include <qurel/buffers/qbuf.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qurel {

class QBytes {
 public:
  // No bytes.
  QBytes() = default;
  // Takes the vector as the shared buffer: no copy.
  QBytes(std::vector<std::uint8_t>&& bytes);  // NOLINT(google-explicit-constructor): a payload from a value
  // Takes the string as the shared buffer: no copy.
  QBytes(std::string&& text);  // NOLINT(google-explicit-constructor)
  // Copies the bytes.
  QBytes(std::span<const std::uint8_t> bytes);  // NOLINT(google-explicit-constructor)
  // Copies the text's bytes.
  QBytes(std::string_view text);  // NOLINT(google-explicit-constructor)
  QBytes(const char* text) : QBytes(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  // Shares the slices.
  QBytes(buffers::QBuf buf) : buf_(std::move(buf)) {}  // NOLINT(google-explicit-constructor)

  // The bytes in one piece: a view of the payload when it has at most one slice (valid while
  // this payload or a copy lives), otherwise a new buffer with the slices' bytes in order.
  buffers::ContiguousBytes to_bytes() const { return buf_.contiguous(); }
  std::size_t len() const { return buf_.len(); }
  bool is_empty() const { return buf_.len() == 0; }
  const buffers::QBuf& qbuf() const { return buf_; }
  buffers::QBuf into_qbuf() && { return std::move(buf_); }

  // Equal when the bytes are, however they are sliced.
  friend bool operator==(const QBytes& a, const QBytes& b) { return a.buf_ == b.buf_; }

 private:
  buffers::QBuf buf_;
};

// The debug form of a payload's slices: "QBuf([<hex>, <hex>])", each slice's bytes in
// lower-case hexadecimal, in order.
std::string qbuf_debug_string(const buffers::QBuf& buf);

}  // namespace qurel

// Debug form: "QBytes(" followed by the payload's QBuf debug form and ")".
template <>
struct fmt::formatter<qurel::QBytes> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::QBytes& bytes, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(fmt::format("QBytes({})", qurel::qbuf_debug_string(bytes.qbuf())),
                                                    ctx);
  }
};
