// LibLoader: finds and opens shared libraries (plug-ins), by bare name along a list of search
// directories or by explicit path. A small value, copied into whoever searches by name; built
// by Config::libloader from the configured search directories, or without list (searching by
// name switched off).
//
// Opening a library runs its initialisers at once, before anything can check what it is:
// only trusted libraries may be configured. As a guard, a file is opened only when it is
// owned by root or by the effective user, is not writable by others, and its directory is not
// writable by others unless that directory has the sticky bit; anything else is refused before
// it is opened.
// Thread safety: a plain value; distinct calls may run on any threads.
#pragma once

#include <qurel/config/lib_search_dirs.hpp>
#include <qurel/result/result.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::config {

// An open shared library. Copies share it; it stays mapped while any copy lives, and the
// last copy closes it. A default-constructed Library holds nothing.
class Library {
 public:
  Library() = default;

  explicit operator bool() const { return handle_ != nullptr; }

  // The address of the exported symbol `name`, valid while this library (or a copy) lives.
  // Errors: the platform loader's text ("{file}: undefined symbol: {name}").
  QResult<void*> symbol(const char* name) const;

 private:
  friend class LibLoader;
  explicit Library(std::shared_ptr<void> handle) : handle_(std::move(handle)) {}

  std::shared_ptr<void> handle_;
};

// A library and the path it was opened from, as bytes (protocol::utf8_lossy shows it).
struct OpenedLibrary {
  Library library;
  std::string path;
};

class LibLoader {
 public:
  // Without search list: search_and_load answers "nothing".
  LibLoader() = default;

  // Resolves each entry to a directory, in order (into_path). An entry that fails is logged
  // at error level with its InvalidLibSearchDir text and left out; the list is present even
  // when every entry failed.
  explicit LibLoader(const LibSearchDirs& dirs);

  // The resolved directories, in search order; nothing when searching is switched off.
  const std::optional<std::vector<std::string>>& search_paths() const { return search_paths_; }

  // The file name of library `name`: the platform's module prefix, the name, its suffix
  // ("libNAME.so" here).
  static std::string library_file_name(std::string_view name);

  // Opens the first file named library_file_name(name) in the first search directory that
  // holds one, and returns it with its path (directory joined with the file name). Nothing
  // when there is no search list. Directories that cannot be listed are skipped (debug line).
  // Errors: "Library file '{}' not found"; for the file found, the refusal of the safety check
  // ("Library file '{}' is not safe to load: {}") or the platform loader's text: either ends
  // the search, even when a later directory would hold another copy.
  QResult<std::optional<OpenedLibrary>> search_and_load(std::string_view name) const;

  // Opens the library at `path` ("~" and environment variables expanded) and returns it with
  // its canonical path. Errors: the expansion's text; the operating system's text when the
  // path cannot be made canonical (nothing there, say); "Library file '{}' doesn't exist" (it
  // went away meanwhile); "Library file '{}' is not a file"; the safety check's refusal; the
  // platform loader's text.
  static QResult<OpenedLibrary> load_file(std::string_view path);

  bool operator==(const LibLoader&) const = default;

 private:
  // Checks the file at `path`, found in directory `dir`, and opens it.
  static QResult<OpenedLibrary> open(std::string path, const std::string& dir);

  std::optional<std::vector<std::string>> search_paths_;
};

}  // namespace qurel::config
