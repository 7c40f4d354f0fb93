#include <qurel/config/internal/shell_expand.hpp>
#include <qurel/protocol/utf8.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace qurel::config::detail {

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::string lookup_error(std::string_view name, std::string_view reason) {
  return fmt::format("error looking key '{}' up: environment variable {}", name, reason);
}

std::expected<std::string, std::string> variable(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::unexpected(lookup_error(name, "not found"));
  if (!protocol::is_valid_utf8(value)) return std::unexpected(lookup_error(name, "not valid text"));
  return std::string(value);
}

// The effective user's home directory from the password database.
std::optional<std::string> password_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    if (buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

std::expected<std::string, std::string> home() {
  if (std::getenv("HOME") == nullptr) {
    if (auto dir = password_home()) return *dir;
  }
  return variable("HOME");
}

}  // namespace

std::expected<std::string, std::string> shell_expand(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
    auto dir = home();
    if (!dir) return std::unexpected(std::move(dir).error());
    out = std::move(*dir);
    i = 1;
  }
  while (i < text.size()) {
    const char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    std::size_t start = i + 1;
    const bool braced = text[start] == '{';
    if (braced) ++start;
    std::size_t end = start;
    if (end < text.size() && is_name_start(text[end])) {
      ++end;
      while (end < text.size() && is_name_char(text[end])) ++end;
    }
    const bool is_reference = end > start && (!braced || (end < text.size() && text[end] == '}'));
    if (!is_reference) {
      out += c;
      ++i;
      continue;
    }
    auto value = variable(text.substr(start, end - start));
    if (!value) return std::unexpected(std::move(value).error());
    out += *value;
    i = braced ? end + 1 : end;
  }
  return out;
}

}  // namespace qurel::config::detail
