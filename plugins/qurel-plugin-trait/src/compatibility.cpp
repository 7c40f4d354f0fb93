#include <qurel/build_info.hpp>
#include <qurel/config/describe.hpp>
#include <qurel/plugin/compatibility_check.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace qurel::plugin {

namespace detail::compatibility {

#define QUREL_STRINGIFY_INNER(x) #x
#define QUREL_STRINGIFY(x) QUREL_STRINGIFY_INNER(x)
// The node's compiler version as text, read back through compiler_version_from.
constexpr const char* kCompilerVersionText =
    QUREL_STRINGIFY(__GNUC__) "." QUREL_STRINGIFY(__GNUC_MINOR__) "." QUREL_STRINGIFY(__GNUC_PATCHLEVEL__);
#undef QUREL_STRINGIFY
#undef QUREL_STRINGIFY_INNER

constexpr const char* kHostQurelVersion = "v1.9.0-" QUREL_SOURCE_COMMIT;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string_view text_of(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

bool same_compiler(const CompilerVersion& a, const CompilerVersion& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.stable == b.stable &&
         text_of(a.commit) == text_of(b.commit);
}

}  // namespace detail::compatibility

namespace cd = detail::compatibility;

std::string to_string(const CompilerVersion& version) {
  return fmt::format("g++ {}.{}.{}{} commit {}", version.major, version.minor, version.patch,
                     version.stable ? "" : "-nightly", cd::text_of(version.commit));
}

std::string debug_string(const CompilerVersion& version) {
  return fmt::format("CompilerVersion {{ major: {}, minor: {}, patch: {}, stable: {}, commit: {} }}", version.major,
                     version.minor, version.patch, version.stable, config::debug_quote(cd::text_of(version.commit)));
}

std::string debug_string(const Compatibility& record) {
  return fmt::format("Compatibility {{ compiler_version: {}, qurel_version: {}, qurel_features: {} }}",
                     debug_string(record.compiler_version), config::debug_quote(cd::text_of(record.qurel_version)),
                     config::debug_quote(cd::text_of(record.qurel_features)));
}

std::optional<CompilerVersion> compiler_version_from(std::string_view text, const char* commit) {
  std::uint32_t numbers[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos && i < 2) return std::nullopt;
    const std::string_view piece = cd::trimmed(text.substr(0, dot));
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), numbers[i]);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return CompilerVersion{numbers[0], numbers[1], numbers[2], true, commit};
}

Compatibility make_compatibility(const char* qurel_version, const char* qurel_features) {
  const auto compiler = compiler_version_from(cd::kCompilerVersionText, __VERSION__);
  QUREL_ASSERT(compiler.has_value(), "the compiler's own version text reads as major.minor.patch");
  return Compatibility{*compiler, qurel_version, qurel_features};
}

Compatibility host_compatibility() { return make_compatibility(cd::kHostQurelVersion, kQurelFeatures); }

VersionAndCommit get_version_and_commit(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return {text, "undefined"};
  const std::string_view rest = text.substr(dash + 1);
  return {text.substr(0, dash), rest.substr(0, rest.find('-'))};
}

QResult<void> check_compatibility(const Compatibility& host, const Compatibility& plugin) {
  if (!cd::same_compiler(host.compiler_version, plugin.compiler_version)) {
    return std::unexpected(QERR(
        "Incompatible compiler versions: host and plugin were built by different g++ versions\n host: {}\n plugin: {}",
        to_string(host.compiler_version), to_string(plugin.compiler_version)));
  }
  const std::string_view host_version = cd::text_of(host.qurel_version);
  const std::string_view plugin_version = cd::text_of(plugin.qurel_version);
  const auto h = get_version_and_commit(host_version);
  const auto p = get_version_and_commit(plugin_version);
  if (h.version != p.version || (h.commit != p.commit && h.commit != "release" && p.commit != "release")) {
    return std::unexpected(QERR("Incompatible Qurel versions:\n host: {}\n plugin: {}", host_version, plugin_version));
  }
  if (cd::text_of(host.qurel_features) != cd::text_of(plugin.qurel_features)) {
    return std::unexpected(QERR("Incompatible Qurel feature sets:\n host: {}\n plugin: {}",
                                cd::text_of(host.qurel_features), cd::text_of(plugin.qurel_features)));
  }
  return {};
}

}  // namespace qurel::plugin
