#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/vec_buffer.hpp>

#include <algorithm>
#include <utility>

namespace qurel::buffers {

QSlice::QSlice(std::shared_ptr<const SliceBuffer> buffer, const std::uint8_t* base, std::size_t start,
               std::size_t end, QSliceKind kind)
    : buffer_(std::move(buffer)), base_(base), start_(start), end_(end), kind_(kind) {}

QResult<QSlice> QSlice::make(std::shared_ptr<const SliceBuffer> buffer, std::size_t start, std::size_t end,
                             QSliceKind kind) {
  if (!buffer) return std::unexpected(QError("Cannot make a slice over no buffer"));
  auto bytes = buffer->bytes();
  if (start > end || end > bytes.size()) {
    return std::unexpected(QERR("Slice [{}, {}) is outside a buffer of {} bytes", start, end, bytes.size()));
  }
  return QSlice(std::move(buffer), bytes.data(), start, end, kind);
}

QSlice QSlice::from_buffer(std::shared_ptr<const SliceBuffer> buffer) {
  auto bytes = buffer->bytes();
  return QSlice(std::move(buffer), bytes.data(), 0, bytes.size(), QSliceKind::Raw);
}

QSlice QSlice::from_vec(std::vector<std::uint8_t> bytes) {
  return from_buffer(std::make_shared<const VecBuffer>(std::move(bytes)));
}

QSlice QSlice::copy_of(std::span<const std::uint8_t> bytes) {
  return from_vec(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::optional<QSlice> QSlice::subslice(std::size_t from, std::size_t to) const {
  if (from > to || to > len()) return std::nullopt;
  return cut(from, to);
}

bool operator==(const QSlice& a, const QSlice& b) { return std::ranges::equal(a.bytes(), b.bytes()); }

}  // namespace qurel::buffers
