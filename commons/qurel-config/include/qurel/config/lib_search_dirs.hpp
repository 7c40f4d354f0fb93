// The directories searched for plug-in libraries, in order. An entry is a directory path
// text, or a spec: a kind ("path", or "current_exe_parent": the running executable's
// directory) with an optional value. Read from and written as JSON.
// Thread safety: plain values.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qurel::config {

enum class LibSearchSpecKind : std::uint8_t { Path, CurrentExeParent };

struct LibSearchSpec {
  LibSearchSpecKind kind = LibSearchSpecKind::Path;
  std::optional<std::string> value;

  bool operator==(const LibSearchSpec&) const = default;
};

using LibSearchDir = std::variant<std::string, LibSearchSpec>;

// Why a JSON value is not a list of search directories.
struct LibSearchDirsError {
  enum class Kind : std::uint8_t { not_a_sequence, bad_element };
  Kind kind;
  std::size_t index = 0;  // the refused element, for bad_element

  bool operator==(const LibSearchDirsError&) const = default;
};

struct LibSearchDirs {
  // The expectations named when a value or an element is refused.
  static constexpr std::string_view kExpected = "a sequence";
  static constexpr std::string_view kElementExpected = "str or map with field `kind` and optionally field `value`";

  std::vector<LibSearchDir> dirs;

  // The executable's directory, ".", "~/.qurel/lib", "/opt/homebrew/lib",
  // "/usr/local/lib", "/usr/lib".
  static LibSearchDirs default_dirs();

  // An array whose elements are path texts or objects {kind, value?}; "kind" is "path" or
  // "current_exe_parent", "value" a text or null; an object with any other key is refused.
  static std::expected<LibSearchDirs, LibSearchDirsError> from_json(const nlohmann::json& v);
  // Paths as texts, specs as {"kind": …} with "value" only when set.
  nlohmann::json to_json() const;

  bool operator==(const LibSearchDirs&) const = default;
};

}  // namespace qurel::config
