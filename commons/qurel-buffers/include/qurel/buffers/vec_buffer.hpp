// VecBuffer: a SliceBuffer that owns a byte vector. Fill it through vec() before sharing it;
// once a QSlice points into it, it must not change (slices keep its address).
#pragma once

#include <qurel/buffers/slice_buffer.hpp>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qurel::buffers {

class VecBuffer final : public SliceBuffer {
 public:
  VecBuffer() = default;
  explicit VecBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::span<const std::uint8_t> bytes() const override { return bytes_; }
  std::vector<std::uint8_t>& vec() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qurel::buffers
