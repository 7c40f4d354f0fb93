#include <qurel/buffers/qbuf_reader.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qurel::buffers {

QBufReader::QBufReader(const QBuf& buf) : buf_(&buf), remaining_(buf.len()) { settle(); }

void QBufReader::settle() {
  auto slices = buf_->slices();
  while (index_ < slices.size() && offset_ == slices[index_].len()) {
    ++index_;
    offset_ = 0;
  }
}

void QBufReader::consume(std::size_t n) {
  remaining_ -= n;
  auto slices = buf_->slices();
  while (n > 0) {
    std::size_t in_slice = slices[index_].len() - offset_;
    std::size_t step = std::min(n, in_slice);
    offset_ += step;
    n -= step;
    settle();
  }
  settle();
}

ReadResult<void> QBufReader::read_exact(std::span<std::uint8_t> out) {
  if (out.size() > remaining_) return didnt_read();
  std::size_t done = 0;
  auto slices = buf_->slices();
  while (done < out.size()) {
    auto src = slices[index_].bytes().subspan(offset_);
    std::size_t step = std::min(src.size(), out.size() - done);
    std::memcpy(out.data() + done, src.data(), step);
    done += step;
    consume(step);
  }
  return {};
}

ReadResult<void> QBufReader::skip(std::size_t n) {
  if (n > remaining_) return didnt_read();
  consume(n);
  return {};
}

ReadResult<QSlice> QBufReader::read_slice(std::size_t n) {
  if (n > remaining_) return didnt_read();
  if (n == 0) return QSlice();
  const QSlice& current = buf_->slices()[index_];
  if (current.len() - offset_ >= n) {
    QSlice out = current.cut(offset_, offset_ + n);
    consume(n);
    return out;
  }
  // The field straddles slices: only now are its bytes copied.
  std::vector<std::uint8_t> bytes(n);
  if (!read_exact(bytes)) return didnt_read();
  return QSlice::from_vec(std::move(bytes));
}

ReadResult<QBuf> QBufReader::read_qbuf(std::size_t n) {
  QBuf out;
  if (!read_into(out, n)) return didnt_read();
  return out;
}

ReadResult<void> QBufReader::read_into(QBuf& out, std::size_t n) {
  if (n > remaining_) return didnt_read();
  while (n > 0) {
    const QSlice& current = buf_->slices()[index_];
    std::size_t step = std::min(n, current.len() - offset_);
    out.push_window(current, offset_, offset_ + step);
    consume(step);
    n -= step;
  }
  return {};
}

ReadResult<QSlice> QBufReader::next_slice(std::size_t max) {
  if (remaining_ == 0 || max == 0) return didnt_read();
  const QSlice& current = buf_->slices()[index_];
  std::size_t step = std::min(max, current.len() - offset_);
  QSlice out = current.cut(offset_, offset_ + step);
  consume(step);
  return out;
}

}  // namespace qurel::buffers
