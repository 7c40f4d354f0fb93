#include <qurel/api/encoding.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qurel {

namespace {

struct NamedId {
  std::string_view name;
  std::uint16_t id;
};

// The table sorted by name once, at compile time: a lookup is a binary search.
constexpr auto kByName = [] {
  std::array<NamedId, kPredefinedEncodings.size()> sorted{};
  for (std::size_t i = 0; i < kPredefinedEncodings.size(); ++i) {
    sorted[i] = {kPredefinedEncodings[i], static_cast<std::uint16_t>(i)};
  }
  std::ranges::sort(sorted, {}, &NamedId::name);
  return sorted;
}();

std::optional<std::uint16_t> id_of(std::string_view name) {
  auto it = std::ranges::lower_bound(kByName, name, {}, &NamedId::name);
  if (it == kByName.end() || it->name != name) return std::nullopt;
  return it->id;
}

buffers::QSlice copy_of(std::string_view text) {
  return buffers::QSlice::copy_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

Encoding Encoding::from(std::string_view text) {
  if (text.empty()) return Encoding();
  const auto semicolon = text.find(';');
  const auto name = text.substr(0, semicolon);
  const auto id = id_of(name);
  if (!id) return Encoding(kCustomId, copy_of(text));
  if (semicolon == std::string_view::npos || semicolon + 1 == text.size()) return Encoding(*id);
  return Encoding(*id, copy_of(text.substr(semicolon + 1)));
}

std::optional<Encoding> Encoding::predefined(std::string_view name) {
  const auto id = id_of(name);
  if (!id) return std::nullopt;
  return Encoding(*id);
}

}  // namespace qurel
