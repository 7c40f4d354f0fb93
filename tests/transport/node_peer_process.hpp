// NodePeer: node_peer (node_peer/node_peer.cpp) in a child process, with a configuration file
// of its own in the test's directory, for the scenarios whose far node runs in another process.
// The child dies with the object (and with this process).
// Thread safety: one object is used by one test thread.
#pragma once

#include <qurel/link_test/temp_dir.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/test_support/child_process.hpp>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qurel::transport_scenarios {

class NodePeer {
 public:
  // node_peer with the configuration `json5`; `runtime`, when not empty, sizes its runtime
  // pools as QUREL_RUNTIME would.
  NodePeer(const link_test::TempDir& dir, const std::string& json5, const std::string& runtime = {})
      : config_path_((dir.path() / "node_peer.json5").string()),
        process_(write_config(config_path_, json5), arguments(config_path_, runtime)) {}

  // A peer listening on `endpoint` with `lease`.
  static std::string listening(std::chrono::milliseconds lease, const std::string& endpoint = "tcp/127.0.0.1:0") {
    return fmt::format(
        "{{ mode: 'peer', listen: {{ endpoints: ['{}'] }},"
        " transport: {{ link: {{ tx: {{ lease: {} }} }}, shared_memory: {{ enabled: false }} }} }}",
        endpoint, lease.count());
  }

  // The listener's locator, once the peer said it is ready; nothing when it failed. A
  // sanitized child on a busy machine can take many seconds to start.
  std::optional<protocol::EndPoint> wait_ready() {
    std::optional<protocol::EndPoint> listened;
    for (;;) {
      std::optional<std::string> line = process_.read_line(std::chrono::seconds(60));
      if (!line) return std::nullopt;
      if (line->starts_with("locator ")) listened = protocol::EndPoint::from_str(line->substr(8)).value();
      if (*line == "ready") return listened;
    }
  }
  test_support::ChildProcess& process() { return process_; }

 private:
  static std::string write_config(const std::string& path, const std::string& json5) {
    std::ofstream(path) << json5 << "\n";
    return QUREL_NODE_PEER;
  }
  static std::vector<std::string> arguments(const std::string& path, const std::string& runtime) {
    if (runtime.empty()) return {path};
    return {path, runtime};
  }

  const std::string config_path_;
  test_support::ChildProcess process_;
};

}  // namespace qurel::transport_scenarios
