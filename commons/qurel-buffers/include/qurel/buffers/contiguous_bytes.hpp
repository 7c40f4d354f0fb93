// ContiguousBytes: the bytes of a QBuf in one piece: a borrowed view when the QBuf has at most
// one slice, else an owned concatenation. A borrowed view lives as long as the QBuf's slices.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qurel::buffers {

class ContiguousBytes {
 public:
  static ContiguousBytes borrowed(std::span<const std::uint8_t> view) { return ContiguousBytes(view, {}, false); }
  static ContiguousBytes owned(std::vector<std::uint8_t> bytes) { return ContiguousBytes({}, std::move(bytes), true); }

  bool is_borrowed() const { return !is_owned_; }
  std::span<const std::uint8_t> bytes() const { return is_owned_ ? std::span<const std::uint8_t>(owned_) : view_; }

 private:
  ContiguousBytes(std::span<const std::uint8_t> view, std::vector<std::uint8_t> owned, bool is_owned)
      : view_(view), owned_(std::move(owned)), is_owned_(is_owned) {}

  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> owned_;
  bool is_owned_;
};

}  // namespace qurel::buffers
