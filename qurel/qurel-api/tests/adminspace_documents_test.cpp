// The admin space's JSON documents written from their inputs: the node description and the
// plug-in status records.
#include <qurel/plugin/status.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "adminspace/local_data.hpp"
#include "adminspace/plugins.hpp"

namespace qurel::adminspace {
namespace {

protocol::QurelIdProto id(std::string_view hex) { return protocol::QurelIdProto::from_str(hex).value(); }
protocol::Locator locator(std::string_view text) { return protocol::Locator::from_str(text).value(); }

links::Link link(std::string_view src, std::string_view dst) {
  return links::Link{.src = locator(src),
                     .dst = locator(dst),
                     .group = std::nullopt,
                     .mtu = 65535,
                     .is_streamed = true,
                     .interfaces = {},
                     .auth_identifier = links::LinkAuthId::tcp(),
                     .priorities = std::nullopt,
                     .reliability = std::nullopt};
}

TEST(NodeDescription, AnEmptyNodeHasTheSixKeysInOrder) {
  const NodeDescription node{.qid = id("1f"), .version = "v-test", .locators = {}, .sessions = {}, .plugins = {}};
  EXPECT_EQ(description_json(node, nullptr).value(),
            R"({"locators":[],"metadata":null,"plugins":{},"qid":"1f","sessions":[],"version":"v-test"})");
}

TEST(NodeDescription, EntriesAndObjectsComeWithSortedKeys) {
  net::routing::hat::LinkInfo weight{.src_weight = 10, .dst_weight = std::nullopt, .actual_weight = 10};
  NodeDescription node{.qid = id("ab"),
                       .version = "v-test",
                       .locators = {locator("tcp/127.0.0.1:7447"), locator("udp/224.0.0.224:7446")},
                       .sessions = {},
                       .plugins = {{.id = "zeta", .name = "good", .path = "/p/libz.so"},
                                   {.id = "alpha", .name = "good", .path = "/p/liba.so"}}};
  node.sessions.push_back(UnicastSessionEntry{.links = {link("tcp/127.0.0.1:1000", "tcp/127.0.0.1:2000")},
                                              .peer = id("c1"),
                                              .whatami = protocol::WhatAmI::Client,
                                              .region = protocol::Region::south(0, protocol::WhatAmI::Client),
                                              .shm = false,
                                              .weight = std::nullopt});
  node.sessions.push_back(UnicastSessionEntry{.links = {link("tcp/127.0.0.1:1001", "tcp/127.0.0.1:3000")},
                                              .peer = id("d2"),
                                              .whatami = protocol::WhatAmI::Router,
                                              .region = std::nullopt,
                                              .shm = true,
                                              .weight = weight});
  // A transport that closed while it was read.
  node.sessions.push_back(UnicastSessionEntry{});
  node.sessions.push_back(MulticastSessionEntry{.group = locator("udp/224.0.0.224:7446"),
                                                .links = {link("udp/127.0.0.1:5000", "udp/127.0.0.1:6000")},
                                                .peer = id("e3"),
                                                .whatami = protocol::WhatAmI::Peer});
  node.sessions.push_back(
      MulticastSessionEntry{.group = std::nullopt, .links = {}, .peer = id("f4"), .whatami = protocol::WhatAmI::Peer});
  const nlohmann::json metadata = nlohmann::json::parse(R"({"name":"n1","tags":[1,2]})");

  EXPECT_EQ(description_json(node, metadata).value(),
            R"({"locators":["tcp/127.0.0.1:7447","udp/224.0.0.224:7446"],)"
            R"("metadata":{"name":"n1","tags":[1,2]},)"
            R"("plugins":{"alpha":{"name":"good","path":"/p/liba.so"},"zeta":{"name":"good","path":"/p/libz.so"}},)"
            R"("qid":"ab","sessions":[)"
            R"({"links":[{"dst":"tcp/127.0.0.1:2000","src":"tcp/127.0.0.1:1000"}],"peer":"c1",)"
            R"("region":"south:0:client","shm":false,"weight":null,"whatami":"client"},)"
            R"({"links":[{"dst":"tcp/127.0.0.1:3000","src":"tcp/127.0.0.1:1001"}],"peer":"d2",)"
            R"("region":"unknown","shm":true,)"
            R"("weight":{"actual_weight":10,"dst_weight":null,"src_weight":10},"whatami":"router"},)"
            R"({"links":[],"peer":"unknown","region":"unknown","shm":false,"weight":null,"whatami":"unknown"},)"
            R"({"group":"udp/224.0.0.224:7446","links":[{"dst":"udp/127.0.0.1:6000","src":"udp/127.0.0.1:5000"}],)"
            R"("peer":"e3","whatami":"peer"},)"
            R"({"group":"unknown","links":[],"peer":"f4","whatami":"peer"}],)"
            R"("version":"v-test"})");
}

TEST(NodeDescription, TextThatIsNotUtf8IsAnErrorNotACrash) {
  const NodeDescription node{.qid = id("1f"),
                             .version = "v",
                             .locators = {},
                             .sessions = {},
                             .plugins = {{.id = "p", .name = "p", .path = "/lib\xff.so"}}};
  EXPECT_FALSE(description_json(node, nullptr).has_value());
}

TEST(StatusRecord, KeysInOrderWithOptionalMembersAsStated) {
  using plugin::PluginReport;
  using plugin::PluginReportLevel;
  using plugin::PluginState;
  struct Row {
    const char* name;
    plugin::PluginStatusRec record;
    const char* json;
  };
  const Row rows[] = {
      {"declared: no version, no messages",
       {.name = "good",
        .id = "g1",
        .version = {},
        .long_version = {},
        .path = "__not_loaded__",
        .state = PluginState::Declared,
        .report = {}},
       R"({"name":"good","id":"g1","long_version":null,"path":"__not_loaded__","state":"Declared",)"
       R"("report":{"level":"Info"}})"},
      {"started with a report",
       {.name = "good",
        .id = "g1",
        .version = "1.2.3",
        .long_version = "1.2.3 (test)",
        .path = "/p/libg.so",
        .state = PluginState::Started,
        .report = PluginReport{PluginReportLevel::Warning, {"a", "b"}}},
       R"j({"name":"good","id":"g1","version":"1.2.3","long_version":"1.2.3 (test)","path":"/p/libg.so",)j"
       R"j("state":"Started","report":{"level":"Warning","messages":["a","b"]}})j"},
      {"loaded with an error",
       {.name = "x",
        .id = "x",
        .version = "0.1",
        .long_version = {},
        .path = "/p/libx.so",
        .state = PluginState::Loaded,
        .report = PluginReport{PluginReportLevel::Error, {"failed"}}},
       R"({"name":"x","id":"x","version":"0.1","long_version":null,"path":"/p/libx.so","state":"Loaded",)"
       R"("report":{"level":"Error","messages":["failed"]}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(status_record_json(row.record).value(), row.json);
  }
  plugin::PluginStatusRec bad{.name = "n\xc3",
                              .id = "x",
                              .version = {},
                              .long_version = {},
                              .path = "p",
                              .state = PluginState::Declared,
                              .report = {}};
  EXPECT_FALSE(status_record_json(bad).has_value());
}

}  // namespace
}  // namespace qurel::adminspace
