#include "ext_support.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string.h>  // explicit_bzero

namespace qurel::transport::establishment::ext::detail {

QResult<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected(QError::from_errno(errno == 0 ? ENOENT : errno));
  // Sized once: growing the string would leave partial copies of a key in freed memory.
  const std::streamoff size = in.tellg();
  if (size < 0) return std::unexpected(QError::from_errno(errno == 0 ? EIO : errno));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) {
    wipe(bytes);
    return std::unexpected(QError::from_errno(errno == 0 ? EIO : errno));
  }
  return bytes;
}

void wipe(std::string& text) noexcept {
  text.resize(text.capacity());
  explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace qurel::transport::establishment::ext::detail
