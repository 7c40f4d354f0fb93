#include <qurel/config/internal/shell_expand.hpp>
#include <qurel/config/lib_loader.hpp>
#include <qurel/log/capture_sink.hpp>

#include <qurel/test_support/scoped_env.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qurel::config::LibLoader;
using qurel::config::LibSearchDirs;
using qurel::config::LibSearchSpec;
using qurel::config::LibSearchSpecKind;
using qurel::log::CapturedLine;
using qurel::log::Level;

constexpr std::string_view kTarget = "qurel::config::lib_loader";
const std::string kLib = QUREL_MODULE_PREFIX "x" QUREL_MODULE_SUFFIX;

using qurel::test_support::ScopedEnv;

class LibLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qurel::log::set_filter(std::string(kTarget) + "=debug");
    std::string pattern = (fs::temp_directory_path() / "qurel-lib-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
  }
  void TearDown() override {
    // Undo what a test did to permissions, so that everything can be removed.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
    qurel::log::set_filter("");
  }

  // A new directory under the test's own temporary directory.
  std::string Dir(const std::string& name, fs::perms perms = fs::perms::owner_all) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    fs::permissions(dir, perms);
    return dir.string();
  }
  // A copy of the test library at dir/file.
  std::string PutLibrary(const std::string& dir, const std::string& file = kLib) {
    const fs::path to = fs::path(dir) / file;
    fs::copy_file(QUREL_TEST_LIBRARY, to, fs::copy_options::overwrite_existing);
    fs::permissions(to,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    return to.string();
  }
  std::string PutText(const std::string& dir, const std::string& file = kLib) {
    const fs::path to = fs::path(dir) / file;
    std::ofstream(to) << "not a library\n";
    return to.string();
  }
  static LibLoader Over(std::vector<std::string> dirs) {
    LibSearchDirs list;
    for (auto& d : dirs) list.dirs.emplace_back(std::move(d));
    return LibLoader(list);
  }
  // The texts of the lines captured from the loader at `level`.
  static std::vector<std::string> Lines(const qurel::log::CaptureSink& sink, Level level) {
    std::vector<std::string> out;
    for (const CapturedLine& line : sink.lines()) {
      if (line.target == kTarget && line.level == level) out.push_back(line.text);
    }
    return out;
  }
  static int Answer(const qurel::config::Library& library) {
    auto address = library.symbol("qurel_test_library_answer");
    EXPECT_TRUE(address.has_value());
    return address ? reinterpret_cast<int (*)()>(*address)() : -1;
  }

  fs::path root_;
};

TEST_F(LibLoaderTest, WithoutListTheSearchFindsNothingAndLogsOnlyTheSearchLine) {
  qurel::log::CaptureSink sink;
  auto found = LibLoader().search_and_load("x");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_FALSE(found->has_value());
  std::vector<std::string> texts;
  for (const CapturedLine& line : sink.lines()) texts.push_back(line.text);
  EXPECT_EQ(texts, std::vector<std::string>{"Search for library " + kLib + " to load in None"});

  auto empty = Over({}).search_and_load("x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Library file '" + kLib + "' not found");
}

TEST_F(LibLoaderTest, TheEarlierDirectoryWinsAndMissingDirectoriesAreSkipped) {
  const std::string missing = (root_ / "missing").string();
  const std::string first = Dir("first");
  const std::string second = Dir("second");
  PutLibrary(first);
  PutLibrary(second);
  qurel::log::CaptureSink sink;
  auto found = Over({missing, second, first}).search_and_load("x");
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->path, second + "/" + kLib);
  EXPECT_EQ(Answer((*found)->library), 42);
  EXPECT_EQ(Lines(sink, Level::debug),
            (std::vector<std::string>{"Search for library " + kLib + " to load in [\"" + missing + "\", \"" + second +
                                          "\", \"" + first + "\"]",
                                      "Failed to read in directory " + missing +
                                          " (No such file or directory). Can't use it to search for libraries."}));
  EXPECT_EQ(Lines(sink, Level::info), std::vector<std::string>{"Opened library " + second + "/" + kLib});
}

TEST_F(LibLoaderTest, AFoundFileThatDoesNotOpenEndsTheSearch) {
  const std::string first = Dir("first");
  const std::string second = Dir("second");
  const std::string corrupt = PutText(first);
  PutLibrary(second);
  auto found = Over({first, second}).search_and_load("x");
  ASSERT_FALSE(found.has_value());
  // The platform loader's own text, naming the file it refused.
  EXPECT_EQ(found.error().message().rfind(corrupt + ": ", 0), 0u) << found.error();
  EXPECT_EQ(found.error().message().find(second), std::string::npos) << found.error();
}

TEST_F(LibLoaderTest, FileNamesMatchExactly) {
  const std::string dir = Dir("d");
  PutLibrary(dir, QUREL_MODULE_PREFIX "X" QUREL_MODULE_SUFFIX);
  PutLibrary(dir, kLib + ".1");
  auto found = Over({dir}).search_and_load("x");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), "Library file '" + kLib + "' not found");
}

TEST_F(LibLoaderTest, InvalidEntriesAreLoggedAndLeftOut) {
  const ScopedEnv unset("QUREL_TEST_UNSET_DIR", std::nullopt);
  LibSearchDirs dirs;
  dirs.dirs = {
      LibSearchSpec{LibSearchSpecKind::Path, std::nullopt},
      std::string("$QUREL_TEST_UNSET_DIR/lib"),
      LibSearchSpec{LibSearchSpecKind::CurrentExeParent, std::string("/ignored")},
      LibSearchSpec{LibSearchSpecKind::Path, std::string("/opt/plugins")},
  };
  qurel::log::CaptureSink sink;
  LibLoader loader(dirs);
  EXPECT_EQ(loader.search_paths(),
            (std::vector<std::string>{fs::canonical("/proc/self/exe").parent_path().string(), "/opt/plugins"}));
  EXPECT_EQ(
      Lines(sink, Level::error),
      (std::vector<std::string>{"invalid library search directory `Spec(LibSearchSpec { kind: Path, value: None })`: "
                                "`path` specs should have a `value` field",
                                "invalid library search directory `Spec(LibSearchSpec { kind: Path, value: "
                                "\"$QUREL_TEST_UNSET_DIR/lib\" })`: error looking key 'QUREL_TEST_UNSET_DIR' up: "
                                "environment variable not found"}));
  // Every entry failing still leaves a list: searching stays on, and finds nothing.
  dirs.dirs.resize(2);
  EXPECT_EQ(LibLoader(dirs).search_paths(), std::vector<std::string>{});
}

TEST_F(LibLoaderTest, TheDefaultListInOrder) {
  const ScopedEnv home("HOME", "/home/qurel-test");
  EXPECT_EQ(
      LibLoader(LibSearchDirs::default_dirs()).search_paths(),
      (std::vector<std::string>{fs::canonical("/proc/self/exe").parent_path().string(), ".",
                                "/home/qurel-test/.qurel/lib", "/opt/homebrew/lib", "/usr/local/lib", "/usr/lib"}));
}

TEST_F(LibLoaderTest, LoadFileByPath) {
  const std::string dir = Dir("lib");
  const std::string path = PutLibrary(dir);
  const ScopedEnv home("HOME", root_.string());
  const ScopedEnv var("QUREL_TEST_LIB_DIR", dir);
  for (const std::string& given :
       {path, "~/lib/" + kLib, "$HOME/lib/" + kLib, "${QUREL_TEST_LIB_DIR}/" + kLib, dir + "/../lib/" + kLib}) {
    auto opened = LibLoader::load_file(given);
    ASSERT_TRUE(opened.has_value()) << given << ": " << opened.error();
    EXPECT_EQ(opened->path, path) << given;
    EXPECT_EQ(Answer(opened->library), 42) << given;
  }

  auto directory = LibLoader::load_file(dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "Library file '" + dir + "' is not a file");
  auto missing = LibLoader::load_file(dir + "/nothing.so");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  const ScopedEnv unset("QUREL_TEST_UNSET_DIR", std::nullopt);
  auto unexpanded = LibLoader::load_file("$QUREL_TEST_UNSET_DIR/" + kLib);
  ASSERT_FALSE(unexpanded.has_value());
  EXPECT_EQ(unexpanded.error().message(),
            "error looking key 'QUREL_TEST_UNSET_DIR' up: environment variable not found");
}

TEST_F(LibLoaderTest, PathsThatAreNotTextAreShownWithReplacements) {
  const std::string dir = Dir("bad\xFF");
  auto opened = LibLoader::load_file(dir);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "Library file '" + root_.string() + "/bad\xEF\xBF\xBD' is not a file");
  // The path handed back keeps its bytes: it must still open.
  const std::string path = PutLibrary(dir);
  auto library = LibLoader::load_file(path);
  ASSERT_TRUE(library.has_value()) << library.error();
  EXPECT_EQ(library->path, path);
}

TEST_F(LibLoaderTest, SymbolsAndTheLifetimeOfTheMapping) {
  const std::string path = PutLibrary(Dir("lib"));
  auto maps_mention = [&] {
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find(path) != std::string::npos;
  };
  std::optional<qurel::config::Library> copy;
  {
    auto opened = LibLoader::load_file(path);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto missing = opened->library.symbol("no_such_symbol");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("undefined symbol: no_such_symbol"), std::string::npos) << missing.error();
    copy = opened->library;
  }
  EXPECT_TRUE(maps_mention()) << "a copy keeps the library mapped";
  EXPECT_EQ(Answer(*copy), 42);
  copy.reset();
  EXPECT_FALSE(maps_mention()) << "the last copy closes it";
}

TEST_F(LibLoaderTest, FilesOthersCouldHavePlantedAreNotOpened) {
  struct Row {
    const char* name;
    fs::perms dir_perms;
    fs::perms file_perms;
    std::string reason;  // empty: opens
  };
  const auto file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const Row rows[] = {
      {.name = "world-writable file",
       .dir_perms = fs::perms::owner_all,
       .file_perms = file | fs::perms::others_write,
       .reason = "it is writable by others"},
      {.name = "world-writable directory",
       .dir_perms = fs::perms::all,
       .file_perms = file,
       .reason = "its directory '{dir}' is writable by others without the sticky bit"},
      {.name = "world-writable directory with sticky bit",
       .dir_perms = fs::perms::all | fs::perms::sticky_bit,
       .file_perms = file,
       .reason = ""},
      {.name = "group-writable file",
       .dir_perms = fs::perms::owner_all | fs::perms::group_all,
       .file_perms = file | fs::perms::group_write,
       .reason = ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string dir = Dir("d" + std::to_string(n++));
    const std::string path = PutLibrary(dir);
    fs::permissions(path, row.file_perms);
    fs::permissions(dir, row.dir_perms);
    std::string reason = row.reason;
    if (auto at = reason.find("{dir}"); at != std::string::npos) reason.replace(at, 5, dir);
    const std::string refusal = "Library file '" + path + "' is not safe to load: " + reason;
    auto by_path = LibLoader::load_file(path);
    auto by_name = Over({dir}).search_and_load("x");
    if (reason.empty()) {
      EXPECT_TRUE(by_path.has_value()) << row.name << ": " << by_path.error();
      EXPECT_TRUE(by_name.has_value() && by_name->has_value()) << row.name;
    } else {
      ASSERT_FALSE(by_path.has_value()) << row.name;
      EXPECT_EQ(by_path.error().message(), refusal) << row.name;
      ASSERT_FALSE(by_name.has_value()) << row.name;
      EXPECT_EQ(by_name.error().message(), refusal) << row.name;
    }
  }
}

TEST_F(LibLoaderTest, ALibraryFoundThroughARelativeDirectoryIsWarnedAbout) {
  const std::string dir = Dir("cwd");
  PutLibrary(dir);
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  qurel::log::CaptureSink sink;
  auto found = Over({"."}).search_and_load("x");
  fs::current_path(before);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->path, "./" + kLib);
  EXPECT_EQ(Lines(sink, Level::warn),
            std::vector<std::string>{"Library " + kLib +
                                     " found through the relative search directory '.': it depends on the working "
                                     "directory"});
  EXPECT_EQ(Lines(sink, Level::info), std::vector<std::string>{"Opened library " + dir + "/" + kLib});
}

TEST(ShellExpand, TildeAndVariablesOnly) {
  using qurel::config::detail::shell_expand;
  const ScopedEnv home("HOME", "/home/q");
  const ScopedEnv v("QUREL_T", "val");
  const ScopedEnv vx("QUREL_T_x", "long");
  const ScopedEnv unset("QUREL_T_UNSET", std::nullopt);
  const ScopedEnv bad("QUREL_T_BAD", "\xFF");
  struct Row {
    const char* in;
    std::string out;  // the expansion, or the error
    bool ok = true;
  };
  const Row rows[] = {
      {"~", "/home/q"},
      {"~/lib", "/home/q/lib"},
      {"~user/lib", "~user/lib"},
      {"/a/~", "/a/~"},
      {"$QUREL_T/lib", "val/lib"},
      {"${QUREL_T}x", "valx"},
      {"$QUREL_T_x", "long"},
      {"a$", "a$"},
      {"$1/$-/$ ", "$1/$-/$ "},
      {"${QUREL_T", "${QUREL_T"},
      {"${}", "${}"},
      {"\\$QUREL_T", "\\val"},
      {"$(id)`id`", "$(id)`id`"},
      {"$QUREL_T_UNSET", "error looking key 'QUREL_T_UNSET' up: environment variable not found", false},
      {"${QUREL_T_BAD}", "error looking key 'QUREL_T_BAD' up: environment variable not valid text", false},
  };
  for (const Row& row : rows) {
    auto got = shell_expand(row.in);
    if (row.ok) {
      EXPECT_EQ(got, row.out) << row.in;
    } else {
      EXPECT_EQ(got, std::unexpected(row.out)) << row.in;
    }
  }
}

TEST(ShellExpand, TildeWithoutHomeIsThePasswordEntrysHome) {
  const ScopedEnv home("HOME", std::nullopt);
  const passwd* entry = ::getpwuid(::geteuid());
  auto got = qurel::config::detail::shell_expand("~/x");
  if (entry != nullptr) {
    EXPECT_EQ(got, std::string(entry->pw_dir) + "/x");
  } else {
    EXPECT_EQ(got, std::unexpected(std::string("error looking key 'HOME' up: environment variable not found")));
  }
}

}  // namespace
