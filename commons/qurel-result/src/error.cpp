#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/result/error.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace qurel {

QError::QError(std::string message, std::source_location where)
    : message_(std::move(message)), file_(where.file_name()), line_(where.line()) {}

QError QError::from_io(std::error_code ec, std::source_location where) { return QError(ec.message(), where); }

QError QError::from_errno(int err, std::source_location where) {
  return from_io(std::error_code(err, std::system_category()), where);
}

QError QError::with_code(std::int8_t code) && {
  QUREL_ASSERT(code < 0, "QError codes are negative");
  code_ = code;
  return std::move(*this);
}

QError QError::with_cause(QError cause) && {
  cause_ = std::make_shared<const QError>(std::move(cause));
  return std::move(*this);
}

std::string QError::to_string() const {
  std::string text = fmt::format("{} at {}:{}.", message_, file_, line_);
  if (cause_) {
    text += " - Caused by ";
    text += cause_->to_string();
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const QError& error) { return out << error.to_string(); }

QError sys_error(std::string_view what, std::error_code ec, std::source_location where) {
  return QError(fmt::format("{}: {}", what, ec.message()), where);
}

namespace detail {

void assert_failed(std::string_view invariant, std::string_view condition, std::source_location where) {
  auto text = fmt::format("invariant broken: {} ({}) at {}:{}", invariant, condition, where.file_name(), where.line());
  if (log::enabled("qurel::assert", log::Level::error)) {
    QLOG(error, "qurel::assert", "{}", text);
    log::flush_all();
  } else {
    // Filtered out: a broken invariant is still reported.
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::abort();
}

}  // namespace detail
}  // namespace qurel
