// FakeTransportUnicast: a unicast transport without links or I/O, for the layers above the
// transport: a peer id, role, link descriptors, authentication ids and announced bound as the
// test gives them; every scheduled message is recorded (or handed to a delivery hook). It
// lives, as a real transport lives in its manager's table, from open() until it is closed:
// then its TransportUnicast handles fail with "Transport unicast closed".
// Thread safety: every operation may be called from any thread.
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/sync/mutex.hpp>
#include <qurel/transport/transport_auth_id.hpp>
#include <qurel/transport/transport_config_unicast.hpp>
#include <qurel/transport/transport_unicast.hpp>
#include <qurel/transport/transport_unicast_trait.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qurel::net::testing {

struct FakeTransportOptions {
  protocol::QurelIdProto qid = protocol::QurelIdProto::rand();
  protocol::WhatAmI whatami = protocol::WhatAmI::Peer;
  std::vector<links::Link> links;
  // Those of a transport without links or user name when unset.
  std::optional<transport::TransportAuthId> auth_ids;
  // The bound the peer announced.
  std::optional<protocol::Bound> bound;
  // Takes every scheduled message instead of the record; its result is schedule's.
  std::function<bool(message::NetworkMessage&)> deliver;
};

class FakeTransportUnicast : public transport::TransportUnicastTrait,
                             public std::enable_shared_from_this<FakeTransportUnicast> {
 public:
  // A live transport, held (as by a manager's table) until it is closed.
  static std::shared_ptr<FakeTransportUnicast> open(FakeTransportOptions options);

  transport::TransportUnicast handle() { return transport::TransportUnicast(shared_from_this()); }

  // Closes it at once: the reason is recorded, the status becomes Closed, the holder of record
  // lets it go and its callback (if any) is told closed(). Later closes do nothing.
  void close_now(std::uint8_t reason);
  std::optional<std::uint8_t> close_reason() const { return *close_reason_.lock(); }
  // What was scheduled and not given to a delivery hook, in order. Scheduling on a closed
  // transport fails with "transport closed" (kind TransportClosed).
  std::vector<message::NetworkMessage> scheduled() const { return *scheduled_.lock(); }

  void set_callback(std::shared_ptr<transport::TransportPeerEventHandler> callback) override;
  asio::awaitable<transport::TransportStatusGuard> get_status() override;
  protocol::QurelIdProto get_qid() const override { return options_.qid; }
  protocol::WhatAmI get_whatami() const override { return options_.whatami; }
  std::shared_ptr<transport::TransportPeerEventHandler> get_callback() const override { return *callback_.lock(); }
  std::vector<links::Link> get_links() const override { return options_.links; }
  transport::TransportAuthId get_auth_ids() const override {
    return options_.auth_ids.value_or(transport::TransportAuthId(options_.qid));
  }
  bool is_shm() const override { return false; }
  bool is_qos() const override { return false; }
  std::optional<protocol::RegionName> region_name() const override { return std::nullopt; }
  std::optional<protocol::Bound> get_bound() const override { return options_.bound; }
  const transport::TransportConfigUnicast& get_config() const override { return config_; }
  QResult<bool> schedule(message::NetworkMessage& msg) override;
  asio::awaitable<QResult<void>> close(std::uint8_t reason) override;
  void add_debug_fields(transport::DebugFields& fields) const override;

 private:
  explicit FakeTransportUnicast(FakeTransportOptions options);

  // Constant after construction.
  const FakeTransportOptions options_;
  const transport::TransportConfigUnicast config_;
  transport::TransportStatusMutex status_;
  // The holder of record: released by close.
  sync::Mutex<std::shared_ptr<FakeTransportUnicast>> self_;
  mutable sync::Mutex<std::shared_ptr<transport::TransportPeerEventHandler>> callback_;
  mutable sync::Mutex<std::vector<message::NetworkMessage>> scheduled_;
  mutable sync::Mutex<std::optional<std::uint8_t>> close_reason_;
};

}  // namespace qurel::net::testing
