#include "config_test_util.hpp"

#include <qurel/config/sections/transport.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace transport_test {
namespace {

using namespace qurel::config;
using namespace qurel::config::testing;

TEST(TransportSections, DefaultsWriteAndPrintTheirTexts) {
  EXPECT_EQ(write_text(TransportUnicastConf{}),
            R"({"open_timeout":10000,"accept_timeout":10000,"accept_pending":100,"max_sessions":1000,"max_links":1,)"
            R"("lowlatency":false,"qos":{"enabled":true},"compression":{"enabled":false},"accept_source_share":10})");
  EXPECT_EQ(
      debug_string(TransportUnicastConf{}),
      "TransportUnicastConf { open_timeout: 10000, accept_timeout: 10000, accept_pending: 100, max_sessions: 1000, "
      "max_links: 1, lowlatency: false, qos: QoSUnicastConf { enabled: true }, compression: "
      "CompressionUnicastConf { enabled: false }, accept_source_share: 10 }");
  EXPECT_EQ(write_text(TransportMulticastConf{}),
            R"({"join_interval":2500,"max_sessions":1000,"qos":{"enabled":false},"compression":{"enabled":false}})");
  EXPECT_EQ(debug_string(TransportMulticastConf{}),
            "TransportMulticastConf { join_interval: Some(2500), max_sessions: Some(1000), qos: QoSMulticastConf { "
            "enabled: false }, compression: CompressionMulticastConf { enabled: false } }");
  EXPECT_EQ(write_text(ShmConf{}),
            R"({"enabled":true,"mode":"lazy","transport_optimization":{"enabled":true,"pool_size":16777216,"message_size_threshold":3072}})");
  EXPECT_EQ(to_value(ShmConf{}).dump(),
            R"({"enabled":true,"mode":"lazy","transport_optimization":{"enabled":true,"message_size_threshold":3072,"pool_size":16777216}})");
  EXPECT_EQ(debug_string(ShmConf{}),
            "ShmConf { enabled: true, mode: Lazy, transport_optimization: LargeMessageTransportOpt { enabled: true, "
            "pool_size: 16777216, message_size_threshold: 3072 } }");
}

TEST(TransportSections, ShortFormsAndNumberRules) {
  for (const char* empty : {"{}", "[]"}) {
    EXPECT_EQ(read_ok<TransportUnicastConf>(empty), TransportUnicastConf{}) << empty;
    EXPECT_EQ(read_ok<TransportMulticastConf>(empty), TransportMulticastConf{}) << empty;
    EXPECT_EQ(read_ok<ShmConf>(empty), ShmConf{}) << empty;
  }

  TransportUnicastConf u;
  u.open_timeout = 5000;
  u.accept_timeout = 6000;
  u.accept_pending = 10;
  EXPECT_EQ(read_ok<TransportUnicastConf>("[5000, 6000, 10]"), u);
  u = {};
  u.lowlatency = true;  // QoS stays on: the transport manager refuses the pair, not the reader
  EXPECT_EQ(read_ok<TransportUnicastConf>("{lowlatency: true}"), u);
  u = {};
  u.open_timeout = 2;
  u.max_sessions = 0;
  u.qos.enabled = false;
  EXPECT_EQ(read_ok<TransportUnicastConf>("{open_timeout: 2.9, max_sessions: -1, qos: [false], compression: {}}"), u);

  TransportMulticastConf m;
  m.join_interval.reset();
  EXPECT_EQ(read_ok<TransportMulticastConf>("{join_interval: null}"), m);
  m.join_interval = 500;
  m.max_sessions = 10;
  m.qos.enabled = true;
  EXPECT_EQ(read_ok<TransportMulticastConf>("[500, 10, [true], [], 'ignored']"), m);
  m = {};
  m.join_interval = 0;
  m.max_sessions = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(read_ok<TransportMulticastConf>("{join_interval: -1, max_sessions: 1e300}"), m);
  EXPECT_EQ(read_ok<TransportMulticastConf>("{join_interval: 2500.9}").join_interval, 2500u);

  ShmConf s;
  s.enabled = false;
  EXPECT_EQ(read_ok<ShmConf>("[false]"), s);
  s = {};
  s.mode = ShmInitMode::Init;
  s.transport_optimization.enabled = false;
  EXPECT_EQ(read_ok<ShmConf>("[true, 'init', [false]]"), s);
  EXPECT_EQ(read_ok<ShmConf>("{mode: {lazy: null}}").mode, ShmInitMode::Lazy);
  EXPECT_EQ(read_ok<ShmConf>("{transport_optimization: {pool_size: 1.9}}").transport_optimization.pool_size, 1u);
  EXPECT_EQ(read_ok<ShmConf>("{transport_optimization: {pool_size: 1048576}}").transport_optimization,
            (LargeMessageTransportOpt{true, 1048576, 3072}));
}

TEST(TransportSections, ReadingRefusals) {
  const std::string nonzero = "invalid value: integer `0`, expected a nonzero usize";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"unicast", "{max_link: 2}",
       "unknown field `max_link`, expected one of `open_timeout`, `accept_timeout`, "
       "`accept_pending`, `max_sessions`, `max_links`, `lowlatency`, `qos`, `compression`, "
       "`accept_source_share`"},
      {"unicast", "{qos: true}", "invalid type: boolean `true`, expected struct QoSUnicastConf"},
      {"unicast", "{compression: {on: true}}", "unknown field `on`, expected `enabled`"},
      {"multicast", "{qos: null}", "invalid type: unit value, expected struct QoSMulticastConf"},
      {"multicast", "{qos: {enabled: true, priority: 1}}", "unknown field `priority`, expected `enabled`"},
      {"multicast", "{join_interval: null, join_interval: 5}", "duplicate field `join_interval`"},
      {"multicast", "{compression: {enabled: true, enabled: true}}", "duplicate field `enabled`"},
      {"multicast", "{join_interval: '2500'}", "error parsing number"},
      {"multicast", "{lowlatency: true}",
       "unknown field `lowlatency`, expected one of `join_interval`, `max_sessions`, `qos`, `compression`"},
      {"shm", "{shared: true}", "unknown field `shared`, expected one of `enabled`, `mode`, `transport_optimization`"},
      {"shm", "{mode: 'Init'}", "unknown variant `Init`, expected `init` or `lazy`"},
      {"shm", "{mode: 'eager'}", "unknown variant `eager`, expected `init` or `lazy`"},
      {"shm", "{mode: 1}", "expected a string or an object"},
      {"shm", "{enabled: true, enabled: false}", "duplicate field `enabled`"},
      {"shm", "{transport_optimization: {}, transport_optimization: {}}", "duplicate field `transport_optimization`"},
      {"shm", "{transport_optimization: {pool_size: 0}}", nonzero},
      {"shm", "{transport_optimization: {pool_size: -1}}", nonzero},
      {"shm", "{transport_optimization: {pool_size: 0.5}}", nonzero},
      {"shm", "{transport_optimization: {pool_size: NaN}}", nonzero},
      {"shm", "{transport_optimization: [true, 0]}", nonzero},
      {"shm", "{transport_optimization: {pool: 1}}",
       "unknown field `pool`, expected one of `enabled`, `pool_size`, `message_size_threshold`"},
  };
  for (const auto& [record, text, message] : cases) {
    std::string got = record == "unicast"     ? read_outcome<TransportUnicastConf>(text)
                      : record == "multicast" ? read_outcome<TransportMulticastConf>(text)
                                              : read_outcome<ShmConf>(text);
    EXPECT_EQ(got, message) << record << " " << text;
  }
}

TEST(TransportSections, PathAccess) {
  TransportUnicastConf u;
  u.max_links = 3;
  EXPECT_EQ(insert_outcome(u, "qos/enabled", "false"), "ok");
  EXPECT_EQ(insert_outcome(u, "compression/", "{enabled: true}"), "ok");
  EXPECT_EQ(lookup(u, "compression"), R"({"enabled":true})");
  EXPECT_EQ(insert_outcome(u, "qos", "{}"), "ok");
  EXPECT_TRUE(u.qos.enabled);
  EXPECT_EQ(u.max_links, 3u);
  EXPECT_EQ(lookup(u, "open_timeout"), "10000");
  EXPECT_EQ(lookup(u, "qos/enabled"), "true");

  TransportMulticastConf m;
  m.join_interval = 7;
  EXPECT_EQ(insert_outcome(m, "qos/enabled", "true"), "ok");
  EXPECT_EQ(m.join_interval, 7u);
  EXPECT_EQ(insert_outcome(m, "max_sessions", "null"), "ok");
  EXPECT_EQ(lookup(m, "max_sessions"), "null");
  EXPECT_EQ(write_text(m), R"({"join_interval":7,"max_sessions":null,"qos":{"enabled":true},"compression":{"enabled":false}})");
  EXPECT_EQ(insert_outcome(m, "compression/enabled", "true"), "ok");
  EXPECT_EQ(lookup(m, "compression/enabled"), "true");
  EXPECT_EQ(insert_outcome(m, "", "{qos: {enabled: true}}"), "unknown key");
  EXPECT_EQ(insert_outcome(m, "/qos", "{}"), "ok");
  EXPECT_FALSE(m.qos.enabled);

  ShmConf s;
  s.transport_optimization.enabled = false;
  s.transport_optimization.message_size_threshold = 1;
  EXPECT_EQ(insert_outcome(s, "transport_optimization/pool_size", "4096"), "ok");
  EXPECT_EQ(s.transport_optimization, (LargeMessageTransportOpt{false, 4096, 1}));
  EXPECT_EQ(insert_outcome(s, "transport_optimization", "{pool_size: 1048576}"), "ok");
  EXPECT_EQ(s.transport_optimization, (LargeMessageTransportOpt{true, 1048576, 3072}));
  EXPECT_EQ(insert_outcome(s, "mode", "'init'"), "ok");
  EXPECT_EQ(lookup(s, "mode"), "\"init\"");
  EXPECT_EQ(lookup(s, "transport_optimization/message_size_threshold"), "3072");

  // Failures change nothing.
  const auto u0 = u;
  const auto m0 = m;
  const auto s0 = s;
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> failing = {
      {"unicast", "max_links/x", "3", "unknown key"},
      {"unicast", "qos/enabled/x", "true", "unknown key"},
      {"unicast", "qos/other", "true", "unknown key"},
      {"unicast", "lowlatency", "1", "invalid type: integer `1`, expected a boolean"},
      {"multicast", "join_interval/x", "1", "unknown key"},
      {"multicast", "lowlatency", "true", "unknown key"},
      {"multicast", "qos", "null", "invalid type: unit value, expected struct QoSMulticastConf"},
      {"shm", "transport_optimization/pool_size", "0", "invalid value: integer `0`, expected a nonzero usize"},
      {"shm", "mode/x", "'lazy'", "unknown key"},
      {"shm", "pool_size", "1", "unknown key"},
      {"shm", "mode", "'Lazy'", "unknown variant `Lazy`, expected `init` or `lazy`"},
  };
  for (const auto& [record, path, value, message] : failing) {
    std::string got = record == "unicast"     ? insert_outcome(u, path, value)
                      : record == "multicast" ? insert_outcome(m, path, value)
                                              : insert_outcome(s, path, value);
    EXPECT_EQ(got, message) << record << " " << path;
  }
  EXPECT_EQ(u, u0);
  EXPECT_EQ(m, m0);
  EXPECT_EQ(s, s0);
  for (const char* path : {"", "qos/enabled/x", "join_interval/x", "lowlatency"}) EXPECT_EQ(lookup(m, path), "NoMatchingKey") << path;
}

}  // namespace

namespace {

TEST(TransportConf, ReadsWritesAndPrintsTheWholeSection) {
  for (const char* empty : {"{}", "[]"}) EXPECT_EQ(read_ok<TransportConf>(empty), TransportConf{}) << empty;
  TransportConf t = read_ok<TransportConf>("[{max_links: 4}]");
  TransportConf expected;
  expected.unicast.max_links = 4;
  EXPECT_EQ(t, expected);

  const std::string text = write_text(TransportConf{});
  std::vector<std::size_t> at;
  for (const char* key : {"\"unicast\":", "\"multicast\":", "\"link\":", "\"shared_memory\":", "\"auth\":"}) {
    at.push_back(text.find(key));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << text;
  EXPECT_EQ(text.rfind(std::string("{\"unicast\":") + write_text(TransportUnicastConf{}) + ",\"multicast\":" +
                           write_text(TransportMulticastConf{}) + ",\"link\":" + write_text(TransportLinkConf{}) +
                           ",\"shared_memory\":" + write_text(ShmConf{}) + ",\"auth\":" + write_text(AuthConf{}) + "}",
                       0),
            0u);
  std::vector<std::string> sorted;
  const nlohmann::json tree = to_value(TransportConf{});
  for (const auto& [key, value] : tree.items()) sorted.push_back(key);
  EXPECT_EQ(sorted, (std::vector<std::string>{"auth", "link", "multicast", "shared_memory", "unicast"}));
  EXPECT_EQ(debug_string(TransportConf{}).rfind("TransportConf { unicast: TransportUnicastConf { open_timeout: 10000", 0), 0u);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"{shm: {}}", "unknown field `shm`, expected one of `unicast`, `multicast`, `link`, `shared_memory`, `auth`"},
      {"{link: {}, link: {}}", "duplicate field `link`"},
      {"null", "invalid type: unit value, expected struct TransportConf"},
      {"{unicast: null}", "invalid type: unit value, expected struct TransportUnicastConf"},
      {"{unicast: 5}", "invalid type: integer `5`, expected struct TransportUnicastConf"},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(read_outcome<TransportConf>(text), message) << text;
}

TEST(TransportConf, PathAccessPassesChildErrorsUpUnchanged) {
  TransportConf t;
  t.unicast.max_links = 3;
  EXPECT_EQ(insert_outcome(t, "unicast/lowlatency", "true"), "ok");
  EXPECT_EQ(t.unicast.max_links, 3u);
  EXPECT_EQ(insert_outcome(t, "unicast", "{lowlatency: true}"), "ok");
  EXPECT_EQ(t.unicast.max_links, 1u);
  EXPECT_TRUE(t.unicast.lowlatency);
  EXPECT_EQ(lookup(t, "unicast/"), lookup(t, "unicast"));
  EXPECT_EQ(lookup(t, "link/tx/queue/size/background"), "2");
  EXPECT_EQ(insert_outcome(t, "auth/usrpwd", "{user: 'u', password: 'p'}"), "ok");

  const TransportConf before = t;
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"auth/usrpwd", "{user: 'only'}"},
      {"link/tx/sequence_number_resolution", "'64bit'"},
      {"link/tx/queue/size/data", "0"},
      {"link", "{tx: {queue: {size: {data: 0}}}}"},
      {"", "{}"},
      {"foo", "{}"},
      {"shared_memory/transport_optimization/pool_size", "0"},
  };
  const std::vector<std::string> messages = {
      "Predicate rejected value for usrpwd",
      "Predicate rejected value for sequence_number_resolution",
      "Predicate rejected value for size",
      "Predicate rejected value for size",
      "unknown key",
      "unknown key",
      "invalid value: integer `0`, expected a nonzero usize",
  };
  for (std::size_t i = 0; i < failing.size(); ++i) {
    EXPECT_EQ(insert_outcome(t, failing[i].first, failing[i].second), messages[i]) << failing[i].first;
    EXPECT_EQ(t, before) << failing[i].first;
  }
  // The setter's road also refuses the error unchanged through the whole section.
  auto e = insert_json5(t, "link/tx/queue/size", "{data: 17}");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), InsertionError::predicate_rejected("size"));
  EXPECT_EQ(lookup(t, "foo"), "NoMatchingKey");
  EXPECT_EQ(lookup(t, ""), "NoMatchingKey");
}

}  // namespace
}  // namespace transport_test
