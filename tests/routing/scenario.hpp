// The fixture of the routing scenarios between processes: qurel_node processes started from
// NodeConfigs in one temporary directory, each waited for until ready, closed at the end of
// a passing test (exit 0 and no sanitizer report expected), their logs shown when it failed.
// Thread safety: one test thread.
#pragma once

#include <qurel/link_test/temp_dir.hpp>
#include <qurel/process_harness/node_process.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qurel::routing_scenarios {

using process_harness::NodeConfig;
using process_harness::NodeProcess;
using process_harness::Sample;

// The port of a locator such as "tcp/127.0.0.1:7447" (0 when it names none).
inline std::uint16_t port_of(const std::string& locator) {
  const std::size_t colon = locator.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(locator.substr(colon + 1)));
}

inline NodeConfig node(std::string mode, std::vector<std::string> connect = {}) {
  NodeConfig config;
  config.mode = std::move(mode);
  config.connect = std::move(connect);
  if (config.mode == "client") config.listen.clear();
  return config;
}
inline NodeConfig router(std::vector<std::string> connect = {}) { return node("router", std::move(connect)); }
inline NodeConfig peer(std::vector<std::string> connect = {}) { return node("peer", std::move(connect)); }
inline NodeConfig client(std::vector<std::string> connect) { return node("client", std::move(connect)); }
// `config` with `text` added to its "scouting" section.
inline NodeConfig scouting(NodeConfig config, const std::string& text) {
  config.scouting += ", " + text;
  return config;
}

// The sequence numbers of `samples`, in arrival order.
inline std::vector<std::uint64_t> numbers(const std::vector<Sample>& samples) {
  std::vector<std::uint64_t> n;
  for (const Sample& s : samples) n.push_back(s.n);
  return n;
}

// 1..n.
inline std::vector<std::uint64_t> one_to(std::uint64_t n) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

class Scenario : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& node : nodes_) {
        std::string log = node->log();
        if (log.size() > 6000) log = "..." + log.substr(log.size() - 6000);
        std::cerr << "---- " << node->name() << " log:\n" << log << "\n---- " << node->name() << " events:\n";
        for (const std::string& line : node->lines()) std::cerr << line << "\n";
      }
      return;
    }
    for (const auto& node : nodes_) {
      if (node->process().pid() <= 0) continue;
      EXPECT_EQ(node->close(), 0) << node->name();
      EXPECT_EQ(node->sanitizer_report(), "") << node->name();
    }
  }

  // A node started from `config` (and `env` over the environment) and ready; null, with a
  // failure, when it did not start.
  NodeProcess* start(const std::string& name, const NodeConfig& config, const std::vector<std::string>& env = {}) {
    nodes_.push_back(std::make_unique<NodeProcess>(QUREL_NODE, dir_, name, config.to_json5(), env));
    NodeProcess* node = nodes_.back().get();
    EXPECT_TRUE(node->process().started()) << node->process().error();
    if (!node->wait_ready()) {
      ADD_FAILURE() << name << " did not start";
      return nullptr;
    }
    return node;
  }

  // Puts on `key` from `from` until `to` (subscribed to it) receives one: the route between
  // them stands. Each put has a fresh number; false when none arrived in time.
  static bool route_stands(NodeProcess& from, NodeProcess& to, const std::string& key) {
    const auto deadline = std::chrono::steady_clock::now() + process_harness::kPatience;
    for (std::uint64_t i = 1; std::chrono::steady_clock::now() < deadline; ++i) {
      if (!from.send("pub " + key + " " + std::to_string(i))) return false;
      if (to.wait_samples(key, 1, std::chrono::milliseconds(200))) return true;
    }
    return false;
  }

  // Queries `key` from `from` until one query gets `replies` replies; each query is awaited
  // to its final. False when none did in time.
  static bool queries_answered(NodeProcess& from, const std::string& key, std::size_t replies) {
    const auto deadline = std::chrono::steady_clock::now() + process_harness::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t finals = from.count("final");
      const std::size_t before = from.with_prefix("reply ").size();
      if (!from.send("get " + key) || !from.wait_count("final", finals + 1)) return false;
      if (from.with_prefix("reply ").size() - before >= replies) return true;
    }
    return false;
  }

  // One query of `key` from `from`, awaited to its final and a quiet period after it: the
  // reply lines it got, sorted; nothing when it did not end with exactly one final.
  static std::optional<std::vector<std::string>> query_once(NodeProcess& from, const std::string& key) {
    const std::size_t finals = from.count("final");
    const std::size_t lines = from.lines().size();
    if (!from.send("get " + key) || !from.wait_count("final", finals + 1)) return std::nullopt;
    from.settle(std::chrono::milliseconds(300));
    if (from.count("final") != finals + 1) return std::nullopt;
    std::vector<std::string> replies;
    for (std::size_t i = lines; i < from.lines().size(); ++i) {
      if (from.lines()[i].starts_with("reply ")) replies.push_back(from.lines()[i]);
    }
    std::sort(replies.begin(), replies.end());
    return replies;
  }

  // Puts 1..n on `key` from `from`, awaited at `to` (subscribed to it) with a quiet period
  // after them: the numbers `to` received on `key`, in order.
  static std::vector<std::uint64_t> sequence(NodeProcess& from, NodeProcess& to, const std::string& key,
                                             std::uint64_t n) {
    for (std::uint64_t i = 1; i <= n; ++i) {
      if (!from.send(fmt::format("pub {} {}", key, i))) return {};
    }
    (void)to.wait_samples(key, n);
    to.settle(std::chrono::milliseconds(300));
    return numbers(to.samples(key));
  }

  link_test::TempDir dir_;
  std::vector<std::unique_ptr<NodeProcess>> nodes_;
};

}  // namespace qurel::routing_scenarios
