// VecWriter: appends to a growable byte vector; writes do not fail. Used for messages that
// are encoded whole before sending (low-latency frames, scouting datagrams, cookies).
// `out` must outlive the writer.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qslice.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qurel::buffers {

class VecWriter {
 public:
  using Mark = std::size_t;

  explicit VecWriter(std::vector<std::uint8_t>& out) : out_(&out) {}

  std::size_t remaining() const { return out_->max_size() - out_->size(); }

  WriteResult write_u8(std::uint8_t b) {
    out_->push_back(b);
    return {};
  }
  WriteResult write_exact(std::span<const std::uint8_t> bytes) {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return {};
  }
  WriteResult write_slice(const QSlice& slice) { return write_exact(slice.bytes()); }

  Mark mark() const { return out_->size(); }
  void rewind(Mark mark) { out_->resize(mark); }

 private:
  std::vector<std::uint8_t>* out_;
};

}  // namespace qurel::buffers
