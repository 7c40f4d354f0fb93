// UniqueFd: sole owner of one open file descriptor, closed when the owner is dropped.
// Move-only; a moved-from or default UniqueFd holds nothing (-1).
// Thread safety: a value type; one owner at a time.
#pragma once

#include <utility>

namespace qurel::shm {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor now (close errors are not actionable and are ignored).
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace qurel::shm
