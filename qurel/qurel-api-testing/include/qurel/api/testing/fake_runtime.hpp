// FakeRuntime: the runtime interface a session needs, with no node behind it: node id and role
// as given, entity ids from a counter, an optional fixed clock (new_timestamp gives the same
// timestamp each time), a live configuration, the transports and links the test lists (none
// until set_peers). Each new_primitives
// returns a RecordingPrimitives and keeps the session's receiving side, so a test can both read
// what the session sent and call into it as routing would. Registered transport event handlers
// are kept for the test to drive.
// Thread safety: every operation may be called from any thread.
#pragma once

#include <qurel/config/notifier.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/runtime/info.hpp>
#include <qurel/net/runtime/iruntime.hpp>
#include <qurel/net/testing/recording_primitives.hpp>
#include <qurel/sync/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qurel::config {
struct Config;
class ExpandedConfig;
}  // namespace qurel::config

namespace qurel::api::testing {

using net::testing::RecordingPrimitives;

// The declarations among what a face received, in order; the number of its closes.
std::vector<message::Declare> declares(const RecordingPrimitives& face);
std::size_t closes(const RecordingPrimitives& face);

class FakeRuntime final : public net::runtime::IRuntime {
 public:
  // Over the default configuration.
  FakeRuntime();
  explicit FakeRuntime(const ::qurel::config::Config& config);
  ~FakeRuntime() override;

  // From now on new_timestamp gives `timestamp` (none: no clock).
  void set_clock(std::optional<protocol::Timestamp> timestamp) { *clock_.lock() = std::move(timestamp); }
  // Faces made from now on run `on_send` inside every call.
  void set_on_send(std::function<void(std::size_t face_id, const RecordingPrimitives::Received&)> on_send) {
    *on_send_.lock() = std::move(on_send);
  }

  struct Face {
    std::size_t id = 0;
    std::shared_ptr<RecordingPrimitives> face;
    std::shared_ptr<net::primitives::EPrimitives> session;  // kept, as a routing face keeps it
  };
  std::vector<Face> faces() const { return *faces_.lock(); }
  std::vector<std::shared_ptr<transport::TransportEventHandler>> handlers() const { return *handlers_.lock(); }

  std::shared_ptr<protocol::HLC> hlc() const override { return nullptr; }
  protocol::QurelIdProto qid() const override { return qid_; }
  protocol::WhatAmI whatami() const override { return protocol::WhatAmI::Peer; }
  std::uint32_t next_id() override { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  bool is_closed() const override { return false; }
  std::optional<protocol::Timestamp> new_timestamp() override { return *clock_.lock(); }
  std::vector<protocol::Locator> get_locators() const override { return {}; }
  std::vector<protocol::QurelIdProto> get_qids(protocol::WhatAmI) const override { return {}; }
  void new_handler(std::shared_ptr<transport::TransportEventHandler> handler) override {
    handlers_.lock()->push_back(std::move(handler));
  }
  net::runtime::ShmProviderStatus get_shm_provider() const override { return {}; }
  // The peers the listings give from now on, as the runtime lists them (unicast first).
  void set_peers(net::runtime::info::ListedPeers peers) { *peers_.lock() = std::move(peers); }
  std::vector<net::runtime::info::Transport> get_transports() const override {
    return net::runtime::info::transports_of(*peers_.lock());
  }
  std::vector<net::runtime::info::Transport> get_transports_blocking() const override { return get_transports(); }
  std::vector<net::runtime::info::Link> get_links(
      const std::optional<net::runtime::info::Transport>& transport) const override {
    return net::runtime::info::links_of(*peers_.lock(), transport);
  }
  std::pair<std::size_t, std::shared_ptr<net::primitives::Primitives>> new_primitives(
      std::shared_ptr<net::primitives::EPrimitives> session) override;
  net::runtime::MatchingStatus matching_status_remote(keyexpr, net::Locality, net::runtime::MatchingStatusType,
                                                      std::size_t) const override {
    return {};
  }
  ::qurel::config::GenericConfig get_config() const override;

 private:
  explicit FakeRuntime(::qurel::config::ExpandedConfig config);

  const protocol::QurelIdProto qid_;
  std::atomic<std::uint32_t> next_id_{1};
  std::atomic<std::size_t> next_face_id_{1};
  std::unique_ptr<::qurel::config::Notifier<::qurel::config::ExpandedConfig>> config_;
  mutable sync::Mutex<std::optional<protocol::Timestamp>> clock_;
  mutable sync::Mutex<std::function<void(std::size_t, const RecordingPrimitives::Received&)>> on_send_;
  mutable sync::Mutex<std::vector<Face>> faces_;
  mutable sync::Mutex<std::vector<std::shared_ptr<transport::TransportEventHandler>>> handlers_;
  mutable sync::Mutex<net::runtime::info::ListedPeers> peers_;
};

}  // namespace qurel::api::testing
