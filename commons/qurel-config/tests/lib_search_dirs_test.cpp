#include <qurel/config/lib_search_dirs.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qurel::config {
namespace {

TEST(LibSearchDirs, DefaultListInOrder) {
  EXPECT_EQ(LibSearchDirs::default_dirs().to_json().dump(),
            R"([{"kind":"current_exe_parent"},".","~/.qurel/lib","/opt/homebrew/lib","/usr/local/lib","/usr/lib"])");
}

TEST(LibSearchDirs, ReadsPathsAndSpecsAndRefusesOtherEntries) {
  auto ok = LibSearchDirs::from_json(nlohmann::json::parse(
      R"(["/a", {"kind": "path", "value": "/b"}, {"value": null, "kind": "current_exe_parent"}])"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->dirs, (std::vector<LibSearchDir>{std::string("/a"), LibSearchSpec{LibSearchSpecKind::Path, "/b"},
                                                 LibSearchSpec{LibSearchSpecKind::CurrentExeParent, std::nullopt}}));
  EXPECT_EQ(LibSearchDirs::from_json(ok->to_json()), ok);
  EXPECT_EQ(LibSearchDirs::from_json(nlohmann::json::array())->dirs.size(), 0u);

  const char* bad_elements[] = {
      R"(["/a", 5])",
      R"(["/a", {"value": "/b"}])",
      R"(["/a", {"kind": "dir"}])",
      R"(["/a", {"kind": "path", "value": 3}])",
      R"(["/a", {"kind": "path", "extra": 1}])",
      R"(["/a", null])",
  };
  for (const char* text : bad_elements) {
    auto r = LibSearchDirs::from_json(nlohmann::json::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, LibSearchDirsError::Kind::bad_element) << text;
    EXPECT_EQ(r.error().index, 1u) << text;
  }
  auto not_list = LibSearchDirs::from_json(nlohmann::json("/a"));
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().kind, LibSearchDirsError::Kind::not_a_sequence);
}

}  // namespace
}  // namespace qurel::config
