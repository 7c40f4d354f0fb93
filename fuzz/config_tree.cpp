// Fuzz target of the whole configuration tree: any bytes as configuration text, and the
// parsed value inserted at a set of paths. A tree that reads writes an export that reads
// back (when it holds only numbers JSON can write) to the same export; its display is JSON
// without any "private" member; a refused path insertion leaves the tree unchanged and an
// accepted one reads back.
#include "fuzz_check.hpp"

#include <qurel/config/config.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using qurel::config::Config;
using qurel::fuzz::check;

bool has_private(const nlohmann::json& v) {
  if (v.is_object()) {
    if (v.contains("private")) return true;
    for (const auto& [key, member] : v.items()) {
      if (has_private(member)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& item : v) {
      if (has_private(item)) return true;
    }
  }
  return false;
}

void check_tree(const Config& tree) {
  const std::string exported = tree.to_json_text();
  auto again = qurel::config::parse(exported, qurel::config::Dialect::json);
  check(again.has_value(), "the export is strict JSON");
  // Numbers that JSON cannot hold (NaN, infinities) are written as null, which a required
  // number refuses; whatever reads back must write the same export.
  if (auto reread = Config::read(*again)) {
    check(reread->to_json_text() == exported, "the export of the re-read export is the export");
  }
  auto shown = nlohmann::json::parse(tree.display(), nullptr, false);
  check(!shown.is_discarded(), "the display is JSON");
  check(!has_private(shown), "the display holds no private member");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qurel::config::parse(text);
  if (!parsed) return 0;
  if (auto tree = Config::read(*parsed)) check_tree(*tree);
  (void)Config::from_json5(text);

  Config target;
  (void)target.insert_json5("plugins/p", "{list: [1, {private: 2}], n: null}");
  struct Target {
    std::string_view insert, read;  // "+" appends: the list is read back whole
  };
  const Target targets[] = {{"scouting", "scouting"},         {"transport/link/tx", "transport/link/tx"},
                            {"routing", "routing"},           {"gateway", "gateway"},
                            {"plugins", "plugins"},           {"plugins/p/list/+", "plugins/p/list"},
                            {"plugins/p/n/a", "plugins/p/n/a"}, {"plugins/q", "plugins/q"},
                            {"metadata", "metadata"},         {"downsampling", "downsampling"},
                            {"access_control", "access_control"}};
  for (const Target& t : targets) {
    const Config before = target;
    if (!target.insert(t.insert, *parsed)) {
      check(target == before, "a refused insertion leaves the tree unchanged");
      continue;
    }
    check(target.get_json(t.read).has_value(), "an accepted insertion reads back");
    check_tree(target);
  }
  return 0;
}
