// Error: the one error type of the application layer's core. Every fallible operation of the
// cloud bootstrap and the core session returns its value or an Error (Result<T>); nothing
// signals failure any other way. Its display text is what reaches the user (the Python layer
// raises with exactly that text), one prefix per variant:
//   Auth "auth: {}"   Http "http: {}"   Json "json: {}"   Qurel "qurel: {}"
//   Config "invalid config: {}"   Invalid "invalid argument: {}"   Timeout "timeout"
// An empty text displays as the bare prefix ("qurel: "). The debug form is the variant name
// with its payload in parentheses (Auth("x")), Timeout alone. Http and Json wrap the error of
// the HTTP client and of the JSON writer whole; cause() reports that wrapped error, and only
// for these two variants.
// Formatting: fmt "{}" gives the display form, "{:?}" the debug form.
// Thread safety: a plain value.
#pragma once

#include <qurel/result/error.hpp>

#include <fmt/format.h>

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velko::core {

// An error of the HTTP client: its display text and, for a body that did not decode, the
// reader's error as its own cause.
struct HttpError {
  std::string text;
  std::optional<std::string> cause;
};

// An error of the JSON writer (invalid UTF-8 in a string, say).
struct JsonError {
  std::string text;
};

class Error {
 public:
  struct Auth {
    std::string text;
  };
  struct Http {
    HttpError error;
  };
  struct Json {
    JsonError error;
  };
  struct Qurel {
    std::string text;
  };
  struct Config {
    std::string text;
  };
  struct Invalid {
    std::string text;
  };
  struct Timeout {};
  // In the order of the variants' declaration.
  using Variant = std::variant<Auth, Http, Json, Qurel, Config, Invalid, Timeout>;

  Error(Auth v) : variant_(std::move(v)) {}
  Error(Http v) : variant_(std::move(v)) {}
  Error(Json v) : variant_(std::move(v)) {}
  Error(Qurel v) : variant_(std::move(v)) {}
  Error(Config v) : variant_(std::move(v)) {}
  Error(Invalid v) : variant_(std::move(v)) {}
  Error(Timeout v) : variant_(v) {}
  // A protocol-stack error becomes Qurel with its display text, word for word, so that
  // QTRY propagates stack failures out of functions that return Result<T>.
  Error(const qurel::QError& error);

  static Error auth(std::string text) { return Auth{std::move(text)}; }
  static Error http(std::string text, std::optional<std::string> cause = std::nullopt) {
    return Http{HttpError{std::move(text), std::move(cause)}};
  }
  static Error json(std::string text) { return Json{JsonError{std::move(text)}}; }
  static Error qurel(std::string text) { return Qurel{std::move(text)}; }
  static Error config(std::string text) { return Config{std::move(text)}; }
  static Error invalid(std::string text) { return Invalid{std::move(text)}; }
  static Error timeout() { return Timeout{}; }

  const Variant& variant() const { return variant_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(variant_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&variant_);
  }

  // The display text of the wrapped HTTP or JSON error; nothing for the other variants.
  std::optional<std::string> cause() const;

  std::string to_string() const;
  std::string debug_string() const;

 private:
  Variant variant_;
};

template <class T>
using Result = std::expected<T, Error>;

// The display form (GoogleTest prints errors through this).
std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace velko::core

template <>
struct fmt::formatter<velko::core::Error> {
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }

  template <class FormatContext>
  auto format(const velko::core::Error& error, FormatContext& ctx) const {
    const std::string text = debug ? error.debug_string() : error.to_string();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
