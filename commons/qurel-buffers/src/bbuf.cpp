#include <qurel/buffers/bbuf.hpp>
#include <qurel/result/assert.hpp>

#include <algorithm>

namespace qurel::buffers {

std::size_t BBuf::write_partial(std::span<const std::uint8_t> bytes) {
  std::size_t n = std::min(bytes.size(), remaining());
  if (n != 0) std::memcpy(storage_.get() + len_, bytes.data(), n);
  len_ += n;
  return n;
}

void BBuf::set_len(std::size_t n) {
  QUREL_ASSERT(n <= capacity_, "a BBuf's length never exceeds its capacity");
  len_ = n;
}

}  // namespace qurel::buffers
