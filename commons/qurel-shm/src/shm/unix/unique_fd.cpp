#include <qurel/shm/mapping.hpp>
#include <qurel/shm/unique_fd.hpp>

#include "shm_log.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qurel::shm {

void UniqueFd::reset() {
  if (fd_ >= 0) {
    (void)::close(fd_);
    fd_ = -1;
  }
}

void Mapping::reset() {
  if (address_ == nullptr) {
    return;
  }
  SHM_LOG(trace, unix_layer, "munmap(addr={},len={})", address_, len_);
  if (::munmap(address_, len_) != 0) {
    SHM_LOG(debug, unix_layer, "munmap() failed : {}", std::error_code(errno, std::system_category()).message());
  }
  address_ = nullptr;
  len_ = 0;
}

namespace detail {

const ShmLogTargets& shm_log_targets() {
  static const auto* targets = new ShmLogTargets();  // never destroyed, see shm_log.hpp
  return *targets;
}

}  // namespace detail
}  // namespace qurel::shm
