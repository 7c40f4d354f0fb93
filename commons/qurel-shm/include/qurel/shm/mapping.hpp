// Mapping: sole owner of one shared mapping of `len()` bytes, unmapped when the owner is
// dropped (or by reset()). Move-only; a moved-from Mapping owns nothing.
// Thread safety: a value type; the bytes it points at may be shared by any thread while the
// owner keeps it.
#pragma once

#include <cstddef>
#include <utility>

namespace qurel::shm {

class Mapping {
 public:
  Mapping() = default;
  Mapping(void* address, std::size_t len) : address_(address), len_(len) {}
  Mapping(Mapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), len_(std::exchange(other.len_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      reset();
      address_ = std::exchange(other.address_, nullptr);
      len_ = std::exchange(other.len_, 0);
    }
    return *this;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }

  void* address() const { return address_; }
  std::size_t len() const { return len_; }
  bool valid() const { return address_ != nullptr; }
  // Unmaps now. A failing munmap is logged at debug level and otherwise ignored: the
  // release goes on either way.
  void reset();

 private:
  void* address_ = nullptr;
  std::size_t len_ = 0;
};

}  // namespace qurel::shm
