// The plug-in boundary headers, which plug-in libraries compile against without linking any of
// ours, include standard headers only: no header of the stack, no Asio, Beast, OpenSSL, ngtcp2
// or nlohmann.
#include <qurel/plugin/compatibility.hpp>
#include <qurel/plugin/json_map.hpp>
#include <qurel/plugin/running_plugin.hpp>
#include <qurel/plugin/runtime.hpp>
#include <qurel/plugin/status.hpp>
#include <qurel/plugin/vtable.hpp>

#if defined(BOOST_ASIO_VERSION)
#error "the plug-in boundary headers must not include Asio"
#endif
#if defined(BOOST_BEAST_VERSION)
#error "the plug-in boundary headers must not include Beast"
#endif
#if defined(OPENSSL_VERSION_NUMBER)
#error "the plug-in boundary headers must not include OpenSSL"
#endif
#if defined(NGTCP2_VERSION)
#error "the plug-in boundary headers must not include ngtcp2"
#endif
#if defined(INCLUDE_NLOHMANN_JSON_FWD_HPP_)
#error "the plug-in boundary headers must not include nlohmann"
#endif
#if defined(QERR)
#error "the plug-in boundary headers must not include any header of the stack"
#endif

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
