// A plug-in library for the manager's tests, built once per variant (QUREL_TEST_PLUGIN_<NAME>)
// against the boundary headers alone:
//   good          fits the node; one sub-plug-in; validate_config and query_admin follow its
//                 configuration ("validate"; "admin": "bail", "bad_json", "bad_key")
//   ver1, ver3    another loader version, and nothing else exported
//   nightly       its compiler record says "not a stable release"
//   otherversion  another stack version, commit "release"
//   release       the node's version, commit "release"
//   nodash        the version without a commit
//   featureorder  the node's features, two of them swapped
//   nosym         no load_plugin
//   starterr      its start fails with an empty text
//   throws        throws from start or from query_admin ("throw_in"), a std::runtime_error or
//                 an int ("throw")
// Its configuration is read at start through the runtime handle ("plugins/{id}"), as compact
// JSON; options are found by their text, which is all these tests need.
#include <qurel/build_info.hpp>
#include <qurel/plugin/compatibility.hpp>
#include <qurel/plugin/vtable.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace qurel::plugin;

#if defined(QUREL_TEST_PLUGIN_VER1)
constexpr std::uint64_t kLoaderVersion = 1;
#elif defined(QUREL_TEST_PLUGIN_VER3)
constexpr std::uint64_t kLoaderVersion = 3;
#else
constexpr std::uint64_t kLoaderVersion = kPluginLoaderVersion;
#endif

#if defined(QUREL_TEST_PLUGIN_OTHERVERSION)
constexpr const char* kVersion = "v1.8.0-release";
#elif defined(QUREL_TEST_PLUGIN_RELEASE)
constexpr const char* kVersion = "v1.9.0-release";
#elif defined(QUREL_TEST_PLUGIN_NODASH)
constexpr const char* kVersion = "v1.9.0";
#else
constexpr const char* kVersion = "v1.9.0-" QUREL_SOURCE_COMMIT;
#endif

#if defined(QUREL_TEST_PLUGIN_FEATUREORDER)
constexpr const char* kFeatures =
    " qurel/auth_usrpwd qurel/auth_pubkey qurel/shared-memory qurel/transport_multilink qurel/transport_quic"
    " qurel/transport_tcp qurel/transport_tls qurel/transport_udp qurel/transport_unixsock-stream"
    " qurel/transport_ws qurel/unstable qurel/default";
#else
constexpr const char* kFeatures = kQurelFeatures;
#endif

// The text value of `key` in the compact JSON object `config`, or "".
[[maybe_unused]] std::string option(const std::string& config, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  const auto at = config.find(needle);
  if (at == std::string::npos) return "";
  const auto start = at + needle.size();
  return config.substr(start, config.find('"', start) - start);
}

[[maybe_unused]] void throw_as(const std::string& config) {
  if (option(config, "throw") == "int") throw 7;
  throw std::runtime_error("thrown on purpose");
}

class [[maybe_unused]] Running final : public RunningPluginTrait {
 public:
  Running(std::string id, std::string node, std::string config)
      : id_(std::move(id)), node_(std::move(node)), config_(std::move(config)) {}

  PluginReport report() const override {
    return PluginReport{PluginReportLevel::Warning, {"running as " + id_ + " on " + node_}};
  }

  std::vector<PluginStatusRec> plugins_status(std::string_view names) const override {
    if (names != "**" && names != "*" && names != "sub") return {};
    PluginStatusRec sub;
    sub.name = "sub";
    sub.id = "sub";
    sub.version = "0.1";
    sub.path = "(inside " + id_ + ")";
    sub.state = PluginState::Started;
    return {sub};
  }

  std::expected<std::optional<JsonKeyValueMap>, std::string> validate_config(std::string_view path,
                                                                             const JsonKeyValueMap& current,
                                                                             const JsonKeyValueMap& proposed) override {
    const std::string mode = option(proposed.text, "validate");
    if (mode == "refuse") return std::unexpected("refused at " + std::string(path) + " after " + current.text);
    if (mode == "replace") return JsonKeyValueMap{R"({"replaced":true,"validate":"replace"})"};
    if (mode == "array") return JsonKeyValueMap{"[1,2]"};
    if (mode == "garbage") return JsonKeyValueMap{"{oops"};
    return std::nullopt;
  }

  std::expected<std::vector<Response>, std::string> query_admin(std::string_view key_expr,
                                                                std::string_view plugin_status_key) override {
#if defined(QUREL_TEST_PLUGIN_THROWS)
    if (option(config_, "throw_in") == "query_admin") throw_as(config_);
#endif
    const std::string admin = option(config_, "admin");
    if (admin == "bail") return std::unexpected("no answer for " + std::string(key_expr));
    const std::string base(plugin_status_key);
    std::vector<Response> out{{base + "/config", JsonValue{config_}}};
    if (admin == "bad_json") out.push_back({base + "/broken", JsonValue{"{not json"}});
    if (admin == "bad_key") out.insert(out.begin(), {base + "//broken", JsonValue{"1"}});
    return out;
  }

 private:
  std::string id_;
  std::string node_;
  std::string config_;
};

[[maybe_unused]] StartResult start(const std::string& id, const std::shared_ptr<DynamicRuntime>& runtime) {
  auto config = runtime->get_config("plugins/" + id);
  const std::string text = config ? *config : "{}";
#if defined(QUREL_TEST_PLUGIN_THROWS)
  if (option(text, "throw_in") == "start") throw_as(text);
#endif
#if defined(QUREL_TEST_PLUGIN_STARTERR)
  return std::unexpected(std::string());
#else
  return std::make_unique<Running>(id, runtime->id() + " (" + runtime->whatami() + ")", text);
#endif
}

}  // namespace

extern "C" std::uint64_t get_plugin_loader_version() { return kLoaderVersion; }

#if !defined(QUREL_TEST_PLUGIN_VER1) && !defined(QUREL_TEST_PLUGIN_VER3)
extern "C" Compatibility get_compatibility() {
  Compatibility record{this_compiler_version(), kVersion, kFeatures};
#if defined(QUREL_TEST_PLUGIN_NIGHTLY)
  record.compiler_version.stable = false;
#endif
  return record;
}
#endif

#if !defined(QUREL_TEST_PLUGIN_VER1) && !defined(QUREL_TEST_PLUGIN_VER3) && !defined(QUREL_TEST_PLUGIN_NOSYM)
extern "C" void load_plugin(LoadPluginResult* result) {
  result->vtable = PluginVTable{"1.2.3", "1.2.3 (test)", &start};
}
#endif
