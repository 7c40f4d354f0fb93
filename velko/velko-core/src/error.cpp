#include <velko/core/boxed_error.hpp>
#include <velko/core/error.hpp>

#include <qurel/config/describe.hpp>

#include <ostream>

namespace velko::core {

namespace detail::error {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", qurel::config::debug_quote(*text)) : std::string("None");
}

}  // namespace detail::error

Error::Error(const qurel::QError& error) : variant_(Qurel{error.to_string()}) {}

std::optional<std::string> Error::cause() const {
  if (const auto* http = get<Http>()) return http->error.text;
  if (const auto* json = get<Json>()) return json->error.text;
  return std::nullopt;
}

std::string Error::to_string() const {
  using detail::error::Overloaded;
  return std::visit(Overloaded{
                        [](const Auth& v) { return "auth: " + v.text; },
                        [](const Http& v) { return "http: " + v.error.text; },
                        [](const Json& v) { return "json: " + v.error.text; },
                        [](const Qurel& v) { return "qurel: " + v.text; },
                        [](const Config& v) { return "invalid config: " + v.text; },
                        [](const Invalid& v) { return "invalid argument: " + v.text; },
                        [](const Timeout&) { return std::string("timeout"); },
                    },
                    variant_);
}

std::string Error::debug_string() const {
  using detail::error::Overloaded;
  using qurel::config::debug_quote;
  return std::visit(
      Overloaded{
          [](const Auth& v) { return fmt::format("Auth({})", debug_quote(v.text)); },
          [](const Http& v) {
            return fmt::format("Http(HttpError {{ text: {}, cause: {} }})", debug_quote(v.error.text),
                               detail::error::debug_optional(v.error.cause));
          },
          [](const Json& v) { return fmt::format("Json(JsonError({}))", debug_quote(v.error.text)); },
          [](const Qurel& v) { return fmt::format("Qurel({})", debug_quote(v.text)); },
          [](const Config& v) { return fmt::format("Config({})", debug_quote(v.text)); },
          [](const Invalid& v) { return fmt::format("Invalid({})", debug_quote(v.text)); },
          [](const Timeout&) { return std::string("Timeout"); },
      },
      variant_);
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.to_string(); }

std::ostream& operator<<(std::ostream& out, const BoxedError& error) { return out << error.to_string(); }

}  // namespace velko::core
