#include <qurel/config/secret_string.hpp>

#include <string.h>  // explicit_bzero

#include <utility>

namespace qurel::config {

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
  // A short text is copied out of the source's inline buffer, not stolen: wipe that buffer.
  other.wipe();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    clear();
    text_.reserve(other.text_.size());
    text_.assign(other.text_);
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    // The string move may hand our old buffer to `other`: it was wiped above, and whatever
    // `other` keeps is wiped below.
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretString::clear() noexcept {
  wipe();
  std::string().swap(text_);
}

void SecretString::wipe() noexcept {
  explicit_bzero(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace qurel::config
