// The transport's own doubles made with its machinery, for its own tests and the benchmarks of
// its machinery (which see its private headers through qurel-transport-private): a manager's
// parts, a hold on a manager's next transport creation, and TransportPair and LowlatencyPair,
// two universal or two low-latency transports over a link pair without a handshake
// (configurations as a handshake would agree them), or over one TCP loopback connection of
// their own, optionally through a pausable relay. Benchmarks use the pairs too, with handlers
// of their own; the layers above use SurfacePair (transport_fixture.hpp).
// Thread safety: a pair is driven by one test thread.
#pragma once

#include <qurel/links/link_unicast.hpp>
#include <qurel/transport/internal/unicast/link.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>
#include <qurel/transport_test/tcp_relay.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "manager_config.hpp"
#include "unicast/lowlatency/transport.hpp"
#include "unicast/manager.hpp"
#include "unicast/universal/transport.hpp"

namespace qurel::links {
class LinkManagerUnicastTcp;
}  // namespace qurel::links

namespace qurel::transport {
struct TransportManagerInner;
}  // namespace qurel::transport

namespace qurel::transport_test {

// Holds the manager's next transport creation (a handshake that succeeded, or a multicast
// open whose link is open) right before it inserts its transport, until the manager's close
// stops its tasks; the future is ready once it is held. For one creation only.
std::future<void> park_before_transport_insert(transport::TransportManagerInner& inner);

// A manager's parts for one side: settings, an empty table, a task set.
transport::TransportManagerRef make_manager(transport::TransportManagerConfig config = {});

struct TransportPairOptions {
  bool qos = true;
  std::uint32_t a_initial_sn = 100;
  std::uint32_t b_initial_sn = 2000;
  transport::TransportManagerConfig config{};
  transport::TransportLinkUnicastConfig a_link{};
  transport::TransportLinkUnicastConfig b_link{};
  // Start the receive side of b (a test that wants b's socket unread leaves it off, and may
  // start it later with TransportPair::b_start_rx).
  bool start_b_rx = true;
  // Handlers to install in place of recording ones (a benchmark's own); the pair's a_handler
  // or b_handler then stays null.
  std::shared_ptr<transport::TransportPeerEventHandler> a_callback{};
  std::shared_ptr<transport::TransportPeerEventHandler> b_callback{};
  // over_tcp only: a dials through a TcpRelay made with `relay_options`.
  bool relay = false;
  TcpRelayOptions relay_options{};
  // over_tcp only: the configuration part of the endpoint a dials, for instance
  // "so_sndbuf=65536" (empty: none).
  std::string dial_config{};
  // over_tcp only: wraps a's link before its transport is made (a WriterProbeLink, say).
  std::function<links::LinkUnicast(links::LinkUnicast)> wrap_a_link{};
};

// Two transports of kind `Transport` (universal or low-latency) over `a_link` / `b_link` (the
// two ends of one connection), each with a RecordingPeerHandler (or the options' handler),
// their links added and started, each in its manager's table. A low-latency pair's
// configurations say low latency; `qos` and the initial numbers are kept but unused.
template <class Transport>
struct BasicTransportPair {
  transport::TransportManagerRef a_manager;
  transport::TransportManagerRef b_manager;
  std::shared_ptr<Transport> a;
  std::shared_ptr<Transport> b;
  std::shared_ptr<RecordingPeerHandler> a_handler;
  std::shared_ptr<RecordingPeerHandler> b_handler;
  // b's receive start when TransportPairOptions::start_b_rx was off (run it at most once).
  transport::StartAction b_start_rx;
  // Over TCP: b's listener, and the relay a dials through when TransportPairOptions::relay.
  std::shared_ptr<links::LinkManagerUnicastTcp> tcp;
  std::unique_ptr<TcpRelay> relay;

  static std::unique_ptr<BasicTransportPair> make(links::LinkUnicast a_link, links::LinkUnicast b_link,
                                                  TransportPairOptions options = {});
  // Over one new TCP loopback connection that a dials and b accepts; both link
  // configurations get the smaller link MTU as their batch size, as a handshake agrees it,
  // unless the options set a smaller one; both are streamed.
  static std::unique_ptr<BasicTransportPair> over_tcp(TransportPairOptions options = {});
  BasicTransportPair() = default;
  BasicTransportPair(const BasicTransportPair&) = delete;
  BasicTransportPair& operator=(const BasicTransportPair&) = delete;
  // Resumes the relay, closes both (ignoring errors), waits for their managers' tasks and
  // removes the TCP listener.
  ~BasicTransportPair();
};

using TransportPair = BasicTransportPair<transport::TransportUnicastUniversal>;
using LowlatencyPair = BasicTransportPair<transport::TransportUnicastLowlatency>;
extern template struct BasicTransportPair<transport::TransportUnicastUniversal>;
extern template struct BasicTransportPair<transport::TransportUnicastLowlatency>;

}  // namespace qurel::transport_test
