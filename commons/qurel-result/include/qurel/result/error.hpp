// QError: the protocol stack's error value. A message, the source file and line where it
// was made, an optional small negative code, an optional cause, and an optional typed kind
// (is<T>()) so typed errors travel inside it and stay testable by type.
// Display: "{message} at {file}:{line}." then " - Caused by {cause}" when a cause is set.
// Thread safety: a value type; copies share the (immutable) cause and kind.
#pragma once

#include <fmt/core.h>

#include <any>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qurel {

class QError {
 public:
  // Records the caller's file and line (repository-relative in our builds).
  explicit QError(std::string message, std::source_location where = std::source_location::current());

  // An error made from a system I/O error: its message is the I/O error's text alone.
  static QError from_io(std::error_code ec, std::source_location where = std::source_location::current());
  static QError from_errno(int err, std::source_location where = std::source_location::current());

  // An error carrying the typed value `kind`; its message is the kind's display text.
  template <class T>
  static QError of(T kind, std::source_location where = std::source_location::current()) {
    QError error(fmt::format("{}", kind), where);
    error.kind_ = std::move(kind);
    return error;
  }

  // An error carrying the typed value `kind` with a message of its own.
  template <class T>
  static QError of(T kind, std::string message, std::source_location where = std::source_location::current()) {
    QError error(std::move(message), where);
    error.kind_ = std::move(kind);
    return error;
  }

  // `code` must be negative: codes are small negative numbers by convention.
  QError with_code(std::int8_t code) &&;
  QError with_cause(QError cause) &&;

  const std::string& message() const { return message_; }
  std::string_view file() const { return file_; }
  std::uint32_t line() const { return line_; }
  std::optional<std::int8_t> code() const { return code_; }
  // The cause, or nullptr. Valid as long as this error (or a copy of it) lives.
  const QError* cause() const { return cause_.get(); }

  template <class T>
  bool is() const {
    return std::any_cast<T>(&kind_) != nullptr;
  }
  // The typed kind, or nullptr when this error carries another kind or none.
  template <class T>
  const T* get() const {
    return std::any_cast<T>(&kind_);
  }

  // The display form (also the debug form).
  std::string to_string() const;

 private:
  std::string message_;
  const char* file_;
  std::uint32_t line_;
  std::optional<std::int8_t> code_;
  std::shared_ptr<const QError> cause_;
  std::any kind_;
};

// "bind 127.0.0.1:9000: Address already in use": an environment failure with its context.
QError sys_error(std::string_view what, std::error_code ec,
                 std::source_location where = std::source_location::current());

// The display form (GoogleTest prints errors through this).
std::ostream& operator<<(std::ostream& out, const QError& error);

}  // namespace qurel

// QERR("listener {} closed", ep): a QError with a formatted message and the caller's location.
#define QERR(...) ::qurel::QError(::fmt::format(__VA_ARGS__))

template <>
struct fmt::formatter<qurel::QError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::QError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
