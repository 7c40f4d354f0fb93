#include <velko/core/env.hpp>
#include <velko/core/text.hpp>

#include <qurel/protocol/utf8.hpp>

#include <array>
#include <cstdlib>

namespace velko::core {

namespace detail::text {

// The UTF-8 forms of the White_Space characters outside ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space `text` starts with (0 for none).
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.front())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.back())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace detail::text

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view trim_unicode(std::string_view text) {
  while (const std::size_t n = detail::text::leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = detail::text::trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !qurel::protocol::is_valid_utf8(std::string_view(raw))) return std::nullopt;
  return std::string(raw);
}

std::optional<bool> env_flag(const char* name, bool empty_means) {
  const std::optional<std::string> raw = env_text(name);
  if (!raw) return std::nullopt;
  const std::string_view value = trim_unicode(*raw);
  if (value.empty()) return empty_means;
  for (std::string_view off : {"0", "no", "off", "false"}) {
    if (equals_ignoring_ascii_case(value, off)) return false;
  }
  return true;
}

}  // namespace velko::core
