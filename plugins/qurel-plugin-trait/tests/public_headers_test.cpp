// The plug-in boundary headers, which plug-in libraries compile against without linking any of
// ours, include standard headers only: no header of the stack, no Asio, Beast, OpenSSL, ngtcp2
// or nlohmann.
#include <qurel/plugin/compatibility.hpp>
#include <qurel/plugin/json_map.hpp>
#include <qurel/plugin/running_plugin.hpp>
#include <qurel/plugin/runtime.hpp>
#include <qurel/plugin/status.hpp>
#include <qurel/plugin/vtable.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the plug-in boundary headers", asio | beast | openssl | ngtcp2 | nlohmann | qurel_stack);

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace qurel::plugin;

TEST(PluginBoundaryHeaders, FeatureSetIsEveryFeatureAfterOneBlank) {
  ASSERT_EQ(std::strlen(kQurelFeatures), 243u);
  EXPECT_EQ(kQurelFeatures[0], ' ');
  EXPECT_EQ(std::string_view(kQurelFeatures).find("  "), std::string_view::npos);
  EXPECT_EQ(kPluginLoaderVersion, 2u);
}

TEST(PluginBoundaryHeaders, ReportsAndStatusRecords) {
  PluginReport report;
  report.add_error("first");
  report.add_error("second");
  EXPECT_EQ(report, (PluginReport{PluginReportLevel::Error, {"first", "second"}}));
  report.clear();
  EXPECT_EQ(report, PluginReport{});
  EXPECT_LT(PluginReportLevel::Info, PluginReportLevel::Warning);
  EXPECT_LT(PluginReportLevel::Warning, PluginReportLevel::Error);
  EXPECT_EQ(to_string(PluginState::Started), "Started");
  EXPECT_EQ(to_string(PluginReportLevel::Warning), "Warning");

  // Whole strings moved in: gcc 12 at -O3 takes a literal copied into a new short string for a
  // read of uninitialised bytes.
  PluginStatusRec sub;
  sub.name = std::string("storage");
  sub.id = std::string("s1");
  const PluginStatusRec named = PluginStatusRec(sub).prepend_name("rest");
  EXPECT_EQ(named.name, "rest/storage");
  EXPECT_EQ(named.id, "s1");
}

}  // namespace
