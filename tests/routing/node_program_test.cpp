// qurel_node itself: start-up, refused configurations and bad commands.
#include <qurel/test_support/loopback_tcp.hpp>

#include <gtest/gtest.h>

#include <string>

#include "scenario.hpp"

namespace qurel::routing_scenarios {
namespace {

using NodeProgram = Scenario;

TEST_F(NodeProgram, RouterPrintsItsBoundLocatorAndClosesCleanly) {
  NodeProcess* r = start("r", router());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->locators().size(), 1u);
  EXPECT_TRUE(r->locator().starts_with("tcp/127.0.0.1:")) << r->locator();
  const std::uint16_t port = port_of(r->locator());
  ASSERT_NE(port, 0);
  EXPECT_TRUE(test_support::loopback_tcp_accepts(port));
  EXPECT_EQ(r->close(), 0);
  EXPECT_EQ(r->sanitizer_report(), "");
}

TEST_F(NodeProgram, RefusesABrokenConfigurationWithTheReason) {
  const struct {
    std::string name;
    std::string json5;
    std::string reason;
  } rows[] = {
      {.name = "RouterGossipToClients",
       .json5 = scouting(router(), "gossip: { target: ['router', 'client'] }").to_json5(),
       .reason = "\"client\" is not allowed as gossip target"},
      {.name = "NotJson5", .json5 = "{\n  mode: 'router',\n  listen: [ }", .reason = "at line 3 column 13"},
      {.name = "ClientWithNothingToConnectTo",
       .json5 = client({}).to_json5(),
       .reason = "No peer specified and multicast scouting deactivated!"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NodeProcess node(QUREL_NODE, dir_, row.name, row.json5);
    ASSERT_TRUE(node.process().started()) << node.process().error();
    EXPECT_FALSE(node.wait_ready());
    EXPECT_EQ(node.process().wait_exit(), 1);
    EXPECT_NE(node.log().find(row.reason), std::string::npos) << node.log();
    EXPECT_EQ(node.sanitizer_report(), "");
  }
}

TEST_F(NodeProgram, AnswersBadCommandsWithAnErrorAndKeepsRunning) {
  NodeProcess* r = start("r", router());
  ASSERT_NE(r, nullptr);
  NodeProcess* c = start("c", client({r->locator()}));
  ASSERT_NE(c, nullptr);
  const struct {
    std::string command;
    std::string error;
  } rows[] = {
      {"frobnicate demo/a", "error unknown command: frobnicate"},
      {"pub demo/a seven", "error pub needs a decimal sequence number, not seven"},
      {"pub demo/a -1", "error pub needs a decimal sequence number, not -1"},
      {"pub demo/* 1", "error cannot put on a wild key demo/*"},
      {"sub", "error sub takes 1 argument"},
      {"sub demo//a", "error Invalid Key Expr `demo//a`"},
      {"unsub demo/never", "error no subscriber on demo/never"},
      {"untoken demo/never", "error no token on demo/never"},
      {"close now", "error close takes no argument"},
      {"answer demo/a", "error answer takes 2 arguments"},
      {"answer demo/* demo/b", "error answer takes two keys without wildcards"},
      {"answer demo/a demo/**", "error answer takes two keys without wildcards"},
      {"answer demo/a demo//b", "error Invalid Key Expr `demo//b`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const std::size_t before = c->lines().size();
    ASSERT_TRUE(c->send(row.command));
    ASSERT_TRUE(c->wait_for([&](const std::vector<std::string>& lines) { return lines.size() > before; }));
    EXPECT_TRUE(c->lines().back().starts_with(row.error)) << c->lines().back();
  }
  // Still a working node: its subscription takes the router's puts.
  ASSERT_TRUE(c->send("sub demo/**"));
  EXPECT_TRUE(route_stands(*r, *c, "demo/after"));
}

}  // namespace
}  // namespace qurel::routing_scenarios
