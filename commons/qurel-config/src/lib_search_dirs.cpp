#include <qurel/config/lib_search_dirs.hpp>

#include <nlohmann/json.hpp>

namespace qurel::config {

namespace {

constexpr std::string_view kPathKind = "path";
constexpr std::string_view kExeParentKind = "current_exe_parent";

std::optional<LibSearchDir> read_entry(const nlohmann::json& v) {
  if (v.is_string()) return LibSearchDir(v.get<std::string>());
  if (!v.is_object()) return std::nullopt;
  LibSearchSpec spec;
  bool has_kind = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "kind") {
      if (!value.is_string()) return std::nullopt;
      const auto& kind = value.get_ref<const std::string&>();
      if (kind == kPathKind) {
        spec.kind = LibSearchSpecKind::Path;
      } else if (kind == kExeParentKind) {
        spec.kind = LibSearchSpecKind::CurrentExeParent;
      } else {
        return std::nullopt;
      }
      has_kind = true;
    } else if (key == "value") {
      if (value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      spec.value = value.get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  if (!has_kind) return std::nullopt;
  return LibSearchDir(std::move(spec));
}

}  // namespace

LibSearchDirs LibSearchDirs::default_dirs() {
  return LibSearchDirs{{
      LibSearchSpec{LibSearchSpecKind::CurrentExeParent, std::nullopt},
      std::string("."),
      std::string("~/.qurel/lib"),
      std::string("/opt/homebrew/lib"),
      std::string("/usr/local/lib"),
      std::string("/usr/lib"),
  }};
}

std::expected<LibSearchDirs, LibSearchDirsError> LibSearchDirs::from_json(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(LibSearchDirsError{LibSearchDirsError::Kind::not_a_sequence});
  LibSearchDirs out;
  out.dirs.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto entry = read_entry(v[i]);
    if (!entry) return std::unexpected(LibSearchDirsError{LibSearchDirsError::Kind::bad_element, i});
    out.dirs.push_back(std::move(*entry));
  }
  return out;
}

nlohmann::json LibSearchDirs::to_json() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : dirs) {
    if (const auto* path = std::get_if<std::string>(&d)) {
      out.push_back(*path);
      continue;
    }
    const auto& spec = std::get<LibSearchSpec>(d);
    nlohmann::json o = nlohmann::json::object();
    o["kind"] = spec.kind == LibSearchSpecKind::Path ? kPathKind : kExeParentKind;
    if (spec.value) o["value"] = *spec.value;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace qurel::config
