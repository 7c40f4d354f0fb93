#include <qurel/buffers/qbuf_writer.hpp>
#include <qurel/buffers/vec_buffer.hpp>

#include <memory>
#include <utility>

namespace qurel::buffers {

WriteResult QBufWriter::write_slice(const QSlice& slice) {
  flush();
  out_->push(slice);
  return {};
}

void QBufWriter::flush() {
  if (tail_.empty()) return;
  out_->push(QSlice::from_vec(std::exchange(tail_, {})));
}

}  // namespace qurel::buffers
