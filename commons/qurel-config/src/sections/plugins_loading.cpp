#include <qurel/config/free_json.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/plugins_loading.hpp>

#include <nlohmann/json.hpp>

namespace qurel::config {

namespace codec {

namespace {

// A list of search directories. Errors: "invalid type: {}, expected a sequence" for a value
// that is not an array; "invalid type: {}, expected str or map with field `kind` and
// optionally field `value`" at an element that is neither a path nor a spec.
struct SearchDirs {
  using value_type = LibSearchDirs;
  static std::expected<LibSearchDirs, ReadError> read(const J5Value& v, Position) {
    if (v.kind != J5Kind::array) return std::unexpected(invalid_type(v, LibSearchDirs::kExpected));
    auto json = to_free_json(v);
    if (!json) return std::unexpected(std::move(json.error()));
    auto dirs = LibSearchDirs::from_json(*json);
    if (!dirs) return std::unexpected(invalid_type(v.items[dirs.error().index], LibSearchDirs::kElementExpected));
    return std::move(*dirs);
  }
  static void write(std::string& out, const LibSearchDirs& d) { out += dump_json(d.to_json()); }
  static nlohmann::json to_json(const LibSearchDirs& d) { return d.to_json(); }
  static void debug(std::string& out, const LibSearchDirs& d) { out += dump_json(d.to_json()); }
};

}  // namespace

}  // namespace codec

const RecordDesc<PluginsLoading>& PluginsLoading::record_desc() {
  using R = PluginsLoading;
  static const RecordDesc<R>& d = never_destroyed(RecordDesc<R>("PluginsLoading", Defaults::yes)
                                                      .field<&R::enabled, codec::Bool>("enabled")
                                                      .field<&R::search_dirs, codec::SearchDirs>("search_dirs"));
  return d;
}

}  // namespace qurel::config
