// Two transport managers of one process joined over loopback, and what the benchmarks that
// send through them share: a count of arrivals that wakes the benchmark's thread once, a peer
// handler that counts (and, on the far side of a round trip, echoes), and Path, two transports
// of which send() goes from near to far. ManagedPath is such a path through transports that
// the managers established with their handshake (default settings, no shared memory): the
// baseline of what the layers above the transport add.
// Thread safety: a Path is made and released by one thread; its transports may be used from any.
#pragma once

#include "arrivals.hpp"
#include "block_on_app.hpp"
#include "require.hpp"

#include <qurel/config/config.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>
#include <qurel/transport/transport_unicast_trait.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qurel::bench {

using message::NetworkMessage;

// Counts what arrives; on the far side of a round trip, sends each message back.
class CountingHandler final : public transport::TransportPeerEventHandler {
 public:
  QResult<void> handle_message(NetworkMessage msg) override {
    if (auto back = echo_.lock()) (void)back->schedule(msg);
    arrived.add();
    return {};
  }
  void new_link(const links::Link&) override {}
  void del_link(const links::Link&) override {}
  void closed() override {}

  void echo_through(const std::shared_ptr<transport::TransportUnicastTrait>& transport) { echo_ = transport; }

  Arrivals arrived;

 private:
  std::weak_ptr<transport::TransportUnicastTrait> echo_;
};

// Two transports, near and far: send() goes from near to far.
class Path {
 public:
  virtual ~Path() = default;
  // Schedules `msg` on the near transport. False when it was not queued.
  virtual bool send(NetworkMessage& msg) = 0;
  // Schedules `n` messages like `msg`, the iteration of a throughput run; false when one was
  // not queued.
  virtual bool send_burst(NetworkMessage& msg, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!send(msg)) return false;
    }
    return true;
  }
  // Counts at the far end, and at the near end (the echoes of a round trip).
  CountingHandler& far() { return *far_; }
  CountingHandler& near() { return *near_; }

 protected:
  std::shared_ptr<CountingHandler> far_ = std::make_shared<CountingHandler>();
  std::shared_ptr<CountingHandler> near_ = std::make_shared<CountingHandler>();
};

// The defaults without shared memory; low latency turns QoS off (the two exclude each other).
inline config::Config manager_config(bool lowlatency) {
  config::Config c;
  c.transport.shared_memory.enabled = false;
  c.transport.unicast.lowlatency = lowlatency;
  if (lowlatency) c.transport.unicast.qos.enabled = false;
  return c;
}

// Gives `handler` to every new transport; with `echo` it sends back through that transport.
class HandOut final : public transport::TransportEventHandler {
 public:
  HandOut(std::shared_ptr<transport::TransportPeerEventHandler> handler, std::shared_ptr<CountingHandler> echo)
      : handler_(std::move(handler)), echo_(std::move(echo)) {}
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_unicast(
      const transport::TransportPeer&, const transport::TransportUnicast& transport) override {
    if (echo_) {
      auto inner = transport.get_inner();
      if (inner) echo_->echo_through(*inner);
    }
    return handler_;
  }
  QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> new_multicast(
      const transport::TransportMulticast&) override {
    return std::unexpected(QError("no multicast in this benchmark"));
  }

 private:
  std::shared_ptr<transport::TransportPeerEventHandler> handler_;
  std::shared_ptr<CountingHandler> echo_;
};

inline transport::TransportManager make_manager(const config::Config& c,
                                         std::shared_ptr<transport::TransportEventHandler> events) {
  const config::ExpandedConfig expanded = config::Config(c).expanded();
  QResult<transport::TransportManagerBuilder> builder =
      block_on_app(transport::TransportManagerBuilder::from_config(expanded));
  require(builder.has_value(), "a manager's builder from the configuration");
  QResult<transport::TransportManager> manager = std::move(*builder).build(std::move(events));
  require(manager.has_value(), "a manager");
  return std::move(*manager);
}

// `near` opens a transport to `locator` (with `dial_config` after "#" when not empty).
inline transport::TransportUnicast open_to(const transport::TransportManager& near, const std::string& locator,
                                    const std::string& dial_config) {
  const std::string dial = dial_config.empty() ? locator : locator + "#" + dial_config;
  QResult<transport::TransportUnicast> opened =
      block_on_app(near.open_transport_unicast(protocol::EndPoint::from_str(dial).value()));
  require(opened.has_value(), "a transport between the managers");
  return std::move(*opened);
}

// Two managers of this process: the far one listens on `listen`, the near one opens to it.
class ManagedPath final : public Path {
 public:
  ManagedPath(const std::string& listen, const std::string& dial_config, bool lowlatency, bool echo)
      : far_manager_(make_manager(manager_config(lowlatency), std::make_shared<HandOut>(far_, echo ? far_ : nullptr))),
        near_manager_(make_manager(manager_config(lowlatency), std::make_shared<HandOut>(near_, nullptr))) {
    const protocol::Locator listened =
        block_on_app(far_manager_.add_listener(protocol::EndPoint::from_str(listen).value())).value();
    transport_ = open_to(near_manager_, fmt::format("{}", listened), dial_config);
  }
  ~ManagedPath() override {
    block_on_app(near_manager_.close());
    block_on_app(far_manager_.close());
  }
  bool send(NetworkMessage& msg) override { return transport_.schedule(msg).value_or(false); }

 private:
  transport::TransportManager far_manager_;
  transport::TransportManager near_manager_;
  transport::TransportUnicast transport_;
};

}  // namespace qurel::bench
