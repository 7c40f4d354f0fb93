#include <qurel/api/selector.hpp>

#include <string>

namespace qurel {

QResult<Selector> Selector::try_from(std::string_view text) {
  const auto question = text.find('?');
  auto key_expr = KeyExpr::try_from(text.substr(0, question));
  if (!key_expr) return std::unexpected(std::move(key_expr.error()));
  auto parameters = question == std::string_view::npos ? protocol::Parameters()
                                                        : protocol::Parameters::owned(std::string(text.substr(question + 1)));
  return Selector(std::move(*key_expr), std::move(parameters));
}

}  // namespace qurel
