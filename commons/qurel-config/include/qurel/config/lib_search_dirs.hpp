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

// Why one search entry gives no directory: `dir` is the entry as a spec (a path text as a
// spec of kind Path). Text: "invalid library search directory `{dir}`: {message}", the entry
// in its structured form, e.g. `Spec(LibSearchSpec { kind: Path, value: "~/lib" })`, an
// absent value shown as None.
struct InvalidLibSearchDir {
  std::string message;
  LibSearchSpec dir;

  std::string to_string() const;
};

// The entry as a spec: a path text becomes a spec of kind Path holding it.
LibSearchSpec as_spec(const LibSearchDir& dir);

// The directory an entry stands for. CurrentExeParent: the canonical parent directory of the
// running executable (its value ignored); errors: the operating system's text, or "current
// executable's path has no parent directory". Path: its value expanded ("~", "$NAME",
// "${NAME}"), kept as it is otherwise (a relative path stays relative to the working directory
// of each search); errors: "`path` specs should have a `value` field", or the expansion's
// "error looking key '{NAME}' up: ...".
std::expected<std::string, InvalidLibSearchDir> into_path(const LibSearchSpec& spec);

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
