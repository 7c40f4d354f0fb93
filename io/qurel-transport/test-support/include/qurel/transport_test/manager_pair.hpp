// ManagerPair: two transport managers in one process, each built the way a node builds its
// own (a configuration, TransportManagerBuilder::from_config on its expanded form, then build
// with a RecordingEventHandler). A listens on a row's endpoint with add_listener; B opens a
// transport to A's locator with open_transport_unicast, directly or through a TcpRelay (TCP
// rows). More nodes can join (a second opener). Closing the pair closes every manager.
// A row is a link kind's table entry: where A listens and how both sides are configured.
// Thread safety: driven by one test thread; the handlers record from any thread.
#pragma once

#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/result/result.hpp>
#include <qurel/test_support/eventually.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::config {
struct Config;
}  // namespace qurel::config

namespace qurel::link_test {
class TempDir;
}  // namespace qurel::link_test

namespace qurel::transport_test {

class RecordingEventHandler;
class RecordingPeerHandler;
class TcpRelay;

// Which manager of a pair a configuration is for: A listens, B (and further nodes) open.
enum class Side : std::uint8_t { Listener, Opener };

// Changes one side's configuration; `dir` is the pair's temporary directory (files a side
// needs, Unix socket paths).
using Configure = std::function<void(config::Config& config, Side side, const std::filesystem::path& dir)>;

struct ManagerPairRow {
  std::string name;
  // Where A listens, port 0; "{dir}" stands for the pair's temporary directory.
  std::string listen_endpoint;
  // The row's own settings, applied to both sides first (shared memory starts off).
  Configure configure = {};
};

inline void PrintTo(const ManagerPairRow& row, std::ostream* out) { *out << row.name; }

struct ManagerPairOptions {
  // A test's settings, applied after the row's.
  Configure configure = {};
  // B dials A through a TcpRelay (TCP rows only); its bytes are then counted.
  bool relay = false;
  // The event handler each side's manager reports to (a RecordingEventHandler when unset;
  // ManagerNode::events is then null).
  std::function<std::shared_ptr<transport::TransportEventHandler>(Side side)> event_handler = {};
};

// One manager and the handler it reports new transports to.
struct ManagerNode {
  transport::TransportManager manager;
  // Null when the manager reports to a handler of the test's.
  std::shared_ptr<RecordingEventHandler> events;

  const protocol::QurelIdProto& qid() const;
  std::vector<transport::TransportUnicast> transports() const;
  // The transport with `peer`, waited for until `timeout`; nullopt when none came.
  std::optional<transport::TransportUnicast> wait_transport(const protocol::QurelIdProto& peer,
                                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
};

// The wait of the transport's tests and of the layers above them.
using test_support::eventually;

// A manager from `config` the way a node makes it. Errors: from_config's, build's.
QResult<ManagerNode> make_manager_node(const config::Config& config);
// The same, reporting to `handler` (ManagerNode::events stays null).
QResult<ManagerNode> make_manager_node(const config::Config& config,
                                       std::shared_ptr<transport::TransportEventHandler> handler);
// The same with `bound` as the manager's bound callback (unset: none), reporting to
// `handler`, or to a RecordingEventHandler when it is null.
QResult<ManagerNode> make_manager_node(const config::Config& config,
                                       std::shared_ptr<transport::TransportEventHandler> handler,
                                       transport::BoundCallback bound);
// The same from JSON5 text (Config::from_json5's errors too).
QResult<ManagerNode> make_manager_node(std::string_view json5);

// The recording handler of a transport made by a ManagerNode (null for a closed transport).
std::shared_ptr<RecordingPeerHandler> recording_handler(const transport::TransportUnicast& transport);

// TLS settings from a certificate authority made once per process: A gets a server
// certificate for 127.0.0.1 and B the root to trust; with `mutual`, B also a client
// certificate and A the root to check it. For TLS and QUIC rows.
void configure_test_tls(config::Config& config, Side side, bool mutual);

class ManagerPair {
 public:
  // Builds A and B and makes A listen. Errors: a configuration, build or listen error.
  static QResult<std::unique_ptr<ManagerPair>> create(const ManagerPairRow& row, ManagerPairOptions options = {});
  // Closes every node's manager (each waited for).
  ~ManagerPair();
  ManagerPair(const ManagerPair&) = delete;
  ManagerPair& operator=(const ManagerPair&) = delete;

  ManagerNode& a() { return nodes_[0]; }
  ManagerNode& b() { return nodes_[1]; }
  // Every node: A, B, then the further openers.
  std::deque<ManagerNode>& nodes() { return nodes_; }
  // A's locator as add_listener answered it.
  const protocol::Locator& locator() const { return *locator_; }
  // The endpoint an opener dials: A's locator, or the relay's address.
  protocol::EndPoint dialled() const;
  // The relay B dials through (ManagerPairOptions::relay), else null.
  TcpRelay* relay() const { return relay_.get(); }
  const std::filesystem::path& dir() const;

  // B opens a transport to A.
  QResult<transport::TransportUnicast> open();
  // B opens, and A's side of the same transport arrives: {B's, A's}. Error: the open's, or
  // "A has no transport with B" when A did not report one in time.
  QResult<std::pair<transport::TransportUnicast, transport::TransportUnicast>> connect();

  // Listens on A with a further endpoint ("{dir}" as in a row). Errors: add_listener's.
  QResult<protocol::Locator> listen(std::string endpoint);
  // A further node configured as `side` (the row's and the test's settings, then `change`),
  // closed with the pair. The reference lives as long as the pair.
  QResult<ManagerNode*> add_node(Side side, const std::function<void(config::Config&)>& change = {});
  // A node's open to A.
  QResult<transport::TransportUnicast> open_from(const ManagerNode& node) const;

 private:
  ManagerPair(ManagerPairRow row, ManagerPairOptions options);
  QResult<ManagerNode> make_side(Side side, const std::function<void(config::Config&)>& change) const;

  const ManagerPairRow row_;
  const ManagerPairOptions options_;
  std::unique_ptr<link_test::TempDir> dir_;
  // A deque: a node's address stays put while openers join.
  std::deque<ManagerNode> nodes_;
  std::optional<protocol::Locator> locator_;
  std::unique_ptr<TcpRelay> relay_;
};

}  // namespace qurel::transport_test
