#include <qurel/protocol/parameters.hpp>

#include <algorithm>

namespace qurel::protocol {
namespace {

constexpr char kListSeparator = ';';
constexpr char kFieldSeparator = '=';
constexpr char kValueSeparator = '|';

std::string_view trim_trailing_separators(std::string_view text) {
  while (!text.empty() && text.back() == kListSeparator) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

void ParameterRange::iterator::advance() {
  while (!rest_.empty()) {
    const auto end = rest_.find(kListSeparator);
    const std::string_view entry = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    if (entry.empty()) {
      continue;
    }
    const auto eq = entry.find(kFieldSeparator);
    entry_ = eq == std::string_view::npos ? ParameterEntry{entry, std::string_view()}
                                          : ParameterEntry{entry.substr(0, eq), entry.substr(eq + 1)};
    return;
  }
  // The end iterator: done with an empty rest (null data), whatever text it came from.
  rest_ = std::string_view();
  done_ = true;
}

namespace parameters {

std::optional<std::string_view> get(std::string_view text, std::string_view key) {
  for (const auto& [k, v] : iter(text)) {
    if (k == key) {
      return v;
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> values(std::string_view text, std::string_view key) {
  std::vector<std::string_view> out;
  const auto value = get(text, key);
  if (!value) {
    return out;
  }
  std::string_view rest = *value;
  while (true) {
    const auto bar = rest.find(kValueSeparator);
    out.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(bar + 1);
  }
  return out;
}

std::string from_iter(std::span<const ParameterEntry> entries) {
  std::string out;
  for (const auto& [k, v] : entries) {
    if (k.empty()) {
      continue;
    }
    if (!out.empty()) {
      out.push_back(kListSeparator);
    }
    out.append(k);
    if (!v.empty()) {
      out.push_back(kFieldSeparator);
      out.append(v);
    }
  }
  return out;
}

std::string insert_sorted(std::string_view text, std::string_view key, std::string_view value) {
  std::vector<ParameterEntry> entries;
  for (const auto& entry : iter(text)) {
    if (entry.first != key) {
      entries.push_back(entry);
    }
  }
  entries.emplace_back(key, value);
  std::sort(entries.begin(), entries.end());
  return from_iter(entries);
}

}  // namespace parameters

Parameters Parameters::from(std::string_view text) {
  Parameters p;
  p.borrowed_ = trim_trailing_separators(text);
  return p;
}

Parameters Parameters::owned(std::string text) {
  text.resize(trim_trailing_separators(text).size());
  Parameters p;
  p.storage_ = std::move(text);
  p.owned_ = true;
  return p;
}

void Parameters::extend_from_iter(std::span<const ParameterEntry> entries) {
  std::vector<ParameterEntry> merged;
  for (const auto& entry : iter()) {
    const bool replaced =
        std::any_of(entries.begin(), entries.end(), [&](const ParameterEntry& e) { return e.first == entry.first; });
    if (!replaced) {
      merged.push_back(entry);
    }
  }
  merged.insert(merged.end(), entries.begin(), entries.end());
  // `merged` may borrow storage_: build the new text before replacing it.
  std::string text = parameters::from_iter(merged);
  *this = owned(std::move(text));
}

}  // namespace qurel::protocol
