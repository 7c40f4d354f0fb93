// SecretString: a text (an inline key, a password) that never shows in a debug print or a
// log line and whose bytes are overwritten with zeros before its storage is returned: on
// destruction, on replacement, and in the object a move leaves behind. Readers of the
// text call expose_secret(). Thread safety: a value type.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

namespace qurel::config {

class SecretString {
 public:
  SecretString() = default;
  // Copies `text` into storage of its final size, so no reallocation leaves a copy behind.
  explicit SecretString(std::string_view text) : text_(text) {}
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  // The text. Valid until this object is changed or destroyed.
  std::string_view expose_secret() const { return text_; }

  // Wipes the text and returns its storage; the value becomes the empty text.
  void clear() noexcept;

  friend bool operator==(const SecretString& a, const SecretString& b) { return a.text_ == b.text_; }

 private:
  // Zeroes every byte of the buffer in use, the small-string buffer included.
  void wipe() noexcept;

  std::string text_;
};

inline constexpr std::string_view kRedactedSecret = "Secret([REDACTED qurel_config::SecretString])";

}  // namespace qurel::config

// Always the redacted text, whatever the secret holds.
template <>
struct fmt::formatter<qurel::config::SecretString> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::config::SecretString&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::config::kRedactedSecret, ctx);
  }
};
