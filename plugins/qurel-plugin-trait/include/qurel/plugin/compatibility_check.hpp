// The node's side of the compatibility check: its own record, the text and debug forms of the
// records, and the comparison with a plug-in's record, which reports the first mismatch.
// Host side.
// Thread safety: pure functions.
#pragma once

#include <qurel/plugin/compatibility.hpp>
#include <qurel/result/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qurel::plugin {

// "g++ {major}.{minor}.{patch} commit {commit}", with "-nightly" after the numbers when the
// compiler is not a stable release.
std::string to_string(const CompilerVersion& version);

// "CompilerVersion { major: 12, minor: 2, patch: 0, stable: true, commit: \"12.2.0\" }" and
// "Compatibility { compiler_version: ..., qurel_version: \"...\", qurel_features: \"...\" }".
std::string debug_string(const CompilerVersion& version);
std::string debug_string(const Compatibility& record);

// The compiler record of "major.minor.patch" (each piece trimmed of white space), stable, with
// `commit`; nothing when the text does not hold three such numbers.
std::optional<CompilerVersion> compiler_version_from(std::string_view text, const char* commit);

// A record with the compiler that built the node (g++: its version from __GNUC__,
// __GNUC_MINOR__ and __GNUC_PATCHLEVEL__, its __VERSION__ text as commit) and the given texts,
// which must outlive the record.
Compatibility make_compatibility(const char* qurel_version, const char* qurel_features);

// The node's own record: version "v1.9.0-" and the 40-hexadecimal-digit commit of its
// sources, the feature set kQurelFeatures.
Compatibility host_compatibility();

// A version text cut at "-": the version is the first piece; the commit the second, or
// "undefined" without one; further pieces are ignored. Views into `text`.
struct VersionAndCommit {
  std::string_view version;
  std::string_view commit;
  bool operator==(const VersionAndCommit&) const = default;
};
VersionAndCommit get_version_and_commit(std::string_view text);

// Compares in order the compilers (every field), the stack versions (the versions exactly,
// the commits unless either is "release") and the feature sets (exactly); the first mismatch
// is the error, its text three lines: what differs, " host: {}", " plugin: {}".
QResult<void> check_compatibility(const Compatibility& host, const Compatibility& plugin);

}  // namespace qurel::plugin
