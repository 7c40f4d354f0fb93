#include <qurel/api/bytes.hpp>

#include <qurel/buffers/slice_buffer.hpp>

#include <memory>

namespace qurel {

namespace {

// A string as a slice buffer: the string's own bytes, never copied. Fixed once shared.
class StringBuffer final : public buffers::SliceBuffer {
 public:
  explicit StringBuffer(std::string text) : text_(std::move(text)) {}
  std::span<const std::uint8_t> bytes() const override {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }

 private:
  const std::string text_;
};

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

QBytes::QBytes(std::vector<std::uint8_t>&& bytes) { buf_.push(buffers::QSlice::from_vec(std::move(bytes))); }

QBytes::QBytes(std::string&& text) {
  buf_.push(buffers::QSlice::from_buffer(std::make_shared<StringBuffer>(std::move(text))));
}

QBytes::QBytes(std::span<const std::uint8_t> bytes) { buf_.push(buffers::QSlice::copy_of(bytes)); }

QBytes::QBytes(std::string_view text) : QBytes(text_bytes(text)) {}

std::string qbuf_debug_string(const buffers::QBuf& buf) {
  std::string out = "QBuf([";
  bool first = true;
  for (const auto& slice : buf.slices()) {
    if (!first) out += ", ";
    first = false;
    for (auto byte : slice.bytes()) fmt::format_to(std::back_inserter(out), "{:02x}", byte);
  }
  out += "])";
  return out;
}

}  // namespace qurel
