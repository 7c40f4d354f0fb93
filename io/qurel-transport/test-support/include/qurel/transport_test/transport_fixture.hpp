// Doubles for tests of the unicast transports and of the layers above them: a peer handler and
// an event handler that record what they are told, the configuration a handshake would agree,
// node ids and links to hold, and SurfacePair, two universal transports over one TCP loopback
// connection seen through the transport's surface. The transport's own tests and benchmarks
// make their pairs with the machinery itself (internal/transport_pair.hpp).
// Thread safety: the handlers may be called from any thread; a pair is driven by one test
// thread.
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/links/link_unicast.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/transport/transport_config_unicast.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::transport {
class TransportUnicastUniversal;
}  // namespace qurel::transport

namespace qurel::transport_test {

template <class Transport>
struct BasicTransportPair;

class RecordingPeerHandler final : public transport::TransportPeerEventHandler {
 public:
  QResult<void> handle_message(message::NetworkMessage msg) override;
  void new_link(const links::Link& link) override;
  void del_link(const links::Link& link) override;
  void closed() override;

  // Waits until `n` messages arrived (or `timeout` passed); true when they did.
  bool wait_messages(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::vector<message::NetworkMessage> messages() const;
  std::vector<links::Link> del_links() const;
  std::vector<links::Link> new_links() const;
  int closed_count() const;
  // handle_message answers this error from now on (or succeeds again with nullopt).
  void fail_with(std::optional<QError> error);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<message::NetworkMessage> messages_;
  std::vector<links::Link> new_links_;
  std::vector<links::Link> del_links_;
  int closed_ = 0;
  std::optional<QError> fail_;
};

class RecordingEventHandler final : public transport::TransportEventHandler {
 public:
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_unicast(
      const transport::TransportPeer& peer, const transport::TransportUnicast& transport) override;
  QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> new_multicast(
      const transport::TransportMulticast& transport) override;

  std::vector<transport::TransportPeer> peers() const;
  // new_unicast fails with this error (or hands out a new RecordingPeerHandler).
  void fail_with(std::optional<QError> error);
  std::shared_ptr<RecordingPeerHandler> last_handler() const;

 private:
  mutable std::mutex mutex_;
  std::vector<transport::TransportPeer> peers_;
  std::shared_ptr<RecordingPeerHandler> last_;
  std::optional<QError> fail_;
};

// A configuration as the handshake would agree it with the peer `peer`.
transport::TransportConfigUnicast config_for(const protocol::QurelIdProto& peer, bool qos, std::uint32_t tx_initial_sn);

// A node id from its hex text; the text must be a valid id (tests' own constants).
protocol::QurelIdProto id(std::string_view hex);

// One end of a fresh in-memory link pair whose other end is dropped: for tests that need a
// link to hold, not to carry traffic.
links::LinkUnicast memory_link(bool streamed = true);

// What a SurfacePair is made with.
struct SurfacePairOptions {
  // The managers' caller_writes setting (unset: their default).
  std::optional<bool> caller_writes{};
  // Handlers to install in place of recording ones.
  std::shared_ptr<transport::TransportPeerEventHandler> a_callback{};
  std::shared_ptr<transport::TransportPeerEventHandler> b_callback{};
  // Wraps a's link before its transport is made (a WriterProbeLink, say).
  std::function<links::LinkUnicast(links::LinkUnicast)> wrap_a_link{};
};

// Two universal transports over one TCP loopback connection of their own, made as
// TransportPair::over_tcp makes them (internal/transport_pair.hpp: no handshake), held through
// the transport's surface: the pair of the layers above, whose tests and benchmarks see none of
// the transport's machinery. Released, it closes both as a TransportPair does.
class SurfacePair {
 public:
  using Options = SurfacePairOptions;

  explicit SurfacePair(Options options = {});
  ~SurfacePair();
  SurfacePair(const SurfacePair&) = delete;
  SurfacePair& operator=(const SurfacePair&) = delete;

  // The dialling side, and the accepting one.
  transport::TransportUnicast a() const;
  transport::TransportUnicast b() const;

 private:
  std::unique_ptr<BasicTransportPair<transport::TransportUnicastUniversal>> pair_;
};

// Runs `task` on the "net" pool and waits for it.
template <class T>
T block_on_net(asio::awaitable<T> task) {
  return runtime::block_in_place(runtime::QRuntime::Net, std::move(task));
}

}  // namespace qurel::transport_test
