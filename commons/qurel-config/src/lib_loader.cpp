#include <qurel/config/describe.hpp>
#include <qurel/config/internal/shell_expand.hpp>
#include <qurel/config/lib_loader.hpp>
#include <qurel/log/log.hpp>
#include <qurel/protocol/utf8.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <dlfcn.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qurel::config {

namespace detail::lib_loader {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "qurel::config::lib_loader";

std::string shown(std::string_view path) { return protocol::utf8_lossy(path); }

// `Spec(LibSearchSpec { kind: Path, value: "x" })`, an absent value as None.
std::string structured(const LibSearchSpec& spec) {
  return fmt::format("Spec(LibSearchSpec {{ kind: {}, value: {} }})",
                     spec.kind == LibSearchSpecKind::Path ? "Path" : "CurrentExeParent",
                     spec.value ? debug_quote(*spec.value) : std::string("None"));
}

// The search list as debug_list shows it; None without one.
std::string search_list(const std::optional<std::vector<std::string>>& paths) {
  if (!paths) return "None";
  std::vector<std::string> shown_paths;
  for (const auto& path : *paths) shown_paths.push_back(shown(path));
  return config::debug_list(shown_paths);
}

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Why `file`, found in `dir`, must not be opened: the guard against running code that
// someone else could have planted. Nothing when it may be opened.
std::optional<std::string> unsafe_reason(const std::string& file, const std::string& dir) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fmt::format("cannot inspect it: {}", os_text(errno));
  const uid_t euid = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != euid) {
    return fmt::format("it is owned by user {}, neither root nor the effective user {}", st.st_uid, euid);
  }
  if ((st.st_mode & S_IWOTH) != 0) return std::string("it is writable by others");
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) {
    return fmt::format("cannot inspect its directory '{}': {}", shown(dir), os_text(errno));
  }
  if ((dst.st_mode & S_IWOTH) != 0 && (dst.st_mode & S_ISVTX) == 0) {
    return fmt::format("its directory '{}' is writable by others without the sticky bit", shown(dir));
  }
  return std::nullopt;
}

}  // namespace detail::lib_loader

namespace lld = detail::lib_loader;
namespace fs = std::filesystem;

std::string InvalidLibSearchDir::to_string() const {
  return fmt::format("invalid library search directory `{}`: {}", lld::structured(dir), message);
}

LibSearchSpec as_spec(const LibSearchDir& dir) {
  if (const auto* path = std::get_if<std::string>(&dir)) return LibSearchSpec{LibSearchSpecKind::Path, *path};
  return std::get<LibSearchSpec>(dir);
}

std::expected<std::string, InvalidLibSearchDir> into_path(const LibSearchSpec& spec) {
  auto fail = [&](std::string message) { return std::unexpected(InvalidLibSearchDir{std::move(message), spec}); };
  if (spec.kind == LibSearchSpecKind::CurrentExeParent) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    if (!exe.has_parent_path()) return fail("current executable's path has no parent directory");
    const fs::path dir = fs::canonical(exe.parent_path(), ec);
    if (ec) return fail(ec.message());
    return dir.string();
  }
  if (!spec.value) return fail("`path` specs should have a `value` field");
  auto expanded = detail::shell_expand(*spec.value);
  if (!expanded) return fail(std::move(expanded).error());
  return std::move(*expanded);
}

QResult<void*> Library::symbol(const char* name) const {
  QUREL_ASSERT(handle_ != nullptr, "symbols are looked up in an open library only");
  ::dlerror();  // a null symbol is not an error: only dlerror() tells them apart
  void* address = ::dlsym(handle_.get(), name);
  if (const char* error = ::dlerror(); error != nullptr) return std::unexpected(QERR("{}", error));
  return address;
}

LibLoader::LibLoader(const LibSearchDirs& dirs) : search_paths_(std::vector<std::string>{}) {
  for (const auto& dir : dirs.dirs) {
    auto path = into_path(as_spec(dir));
    if (!path) {
      QLOG(error, lld::kTarget, "{}", path.error().to_string());
      continue;
    }
    search_paths_->push_back(std::move(*path));
  }
}

// Checks the directory the file was found in and, when `path` leads elsewhere through links,
// the directory of the file it leads to as well.
QResult<OpenedLibrary> LibLoader::open(std::string path, const std::string& dir) {
  // dlopen looks a name without "/" up along the system's own paths: never let it.
  if (path.find('/') == std::string::npos) path.insert(0, "./");
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  auto reason = lld::unsafe_reason(path, dir.empty() ? std::string(".") : dir);
  if (!reason && !ec && real.parent_path() != fs::path(dir)) reason = lld::unsafe_reason(real, real.parent_path());
  if (reason) return std::unexpected(QERR("Library file '{}' is not safe to load: {}", lld::shown(path), *reason));

  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return std::unexpected(QERR("{}", error != nullptr ? error : "the library could not be opened"));
  }
  QLOG(info, lld::kTarget, "Opened library {}", lld::shown(ec ? path : real.string()));
  return OpenedLibrary{Library(std::shared_ptr<void>(handle, [](void* h) { ::dlclose(h); })), std::move(path)};
}

std::string LibLoader::library_file_name(std::string_view name) {
  return fmt::format("{}{}{}", QUREL_MODULE_PREFIX, name, QUREL_MODULE_SUFFIX);
}

QResult<std::optional<OpenedLibrary>> LibLoader::search_and_load(std::string_view name) const {
  const std::string file = library_file_name(name);
  QLOG(debug, lld::kTarget, "Search for library {} to load in {}", lld::shown(file), lld::search_list(search_paths_));
  if (!search_paths_) return std::nullopt;
  for (const auto& dir : *search_paths_) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      QLOG(debug, lld::kTarget, "Failed to read in directory {} ({}). Can't use it to search for libraries.",
           lld::shown(dir), ec.message());
      continue;
    }
    // Only names are compared, so no entry needs reading beyond its name; a listing that fails
    // midway (an I/O error) leaves the rest of this directory unsearched.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != file) continue;
      if (!fs::path(dir).is_absolute()) {
        QLOG(warn, lld::kTarget,
             "Library {} found through the relative search directory '{}': it depends on the working directory",
             lld::shown(file), lld::shown(dir));
      }
      auto opened = open((fs::path(dir) / file).string(), dir);
      if (!opened) return std::unexpected(std::move(opened).error());
      return std::optional<OpenedLibrary>(std::move(*opened));
    }
  }
  return std::unexpected(QERR("Library file '{}' not found", lld::shown(file)));
}

QResult<OpenedLibrary> LibLoader::load_file(std::string_view path) {
  auto expanded = detail::shell_expand(path);
  if (!expanded) return std::unexpected(QERR("{}", expanded.error()));
  std::error_code ec;
  const fs::path canonical = fs::canonical(*expanded, ec);
  if (ec) return std::unexpected(QError::from_io(ec));
  const fs::file_status status = fs::status(canonical, ec);
  if (!fs::exists(status))
    return std::unexpected(QERR("Library file '{}' doesn't exist", lld::shown(canonical.string())));
  if (!fs::is_regular_file(status))
    return std::unexpected(QERR("Library file '{}' is not a file", lld::shown(canonical.string())));
  return open(canonical.string(), canonical.parent_path().string());
}

}  // namespace qurel::config
