#include <qurel/buffers/bbuf.hpp>

#include <algorithm>

namespace qurel::buffers {

std::size_t BBuf::write_partial(std::span<const std::uint8_t> bytes) {
  std::size_t n = std::min(bytes.size(), remaining());
  if (n != 0) std::memcpy(storage_.get() + len_, bytes.data(), n);
  len_ += n;
  return n;
}

}  // namespace qurel::buffers
