// LinkManagerUnicastUdp: the link manager of "udp" endpoints. Dials with a connected socket
// (trying every resolved address in order); listens with one socket per listener whose
// receive loop (on the acceptor pool) splits the datagrams by (local address, peer address)
// and hands out one unconnected link per pair through the new-link channel.
// Reliable UDP ("rel=1") goes to the reliable-UDP factory the manager was made with, whose
// listeners share this manager's table and channel; without one such endpoints fail.
// Thread safety: every operation may be called from any thread at the same time.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/accept_loop.hpp>
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/listeners_unicast_ip.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/udp/reliable_udp.hpp>
#include <qurel/links/udp/udp_addrs.hpp>
#include <qurel/protocol/parameters.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qurel::links {

// The connect step's settings, read from the endpoint's config part.
struct UdpConnectConfig {
  std::optional<std::string> iface = std::nullopt;
  // Resolved per destination; the first address is bound.
  std::optional<std::string> bind = std::nullopt;
  std::optional<std::uint32_t> dscp = std::nullopt;
};

class LinkManagerUnicastUdp final : public LinkManagerUnicastTrait {
 public:
  // `reliable`: dials and listens for rel=1 endpoints; null: they are refused.
  explicit LinkManagerUnicastUdp(NewLinkSender sender, std::shared_ptr<const ReliableUdpFactory> reliable = nullptr)
      : sender_(std::move(sender)), reliable_(std::move(reliable)) {}

  // Errors: "Failed to parse reliability config for UDP endpoint '{}': {}" (before any
  // socket); without a reliable-UDP factory, "Reliable UDP (rel=1) needs the QUIC links,
  // which are not built yet: {}"; with one, rel=1 gives the factory's result. Otherwise the
  // resolver's; "Using Config options `iface` and `bind` in conjunction is unsupported at
  // this time iface \"bind\""; "Unknown DSCP argument: {}"; "Can not create a new UDP link
  // bound to {endpoint}: [..]".
  asio::awaitable<QResult<LinkUnicast>> new_link(EndPoint endpoint) override;
  // Errors: the reliability errors above (rel=1: the factory's result); the resolver's; the DSCP error; "Unknown UDP
  // read buffer size argument: {}" for a "so_rcvbuf" that is no size; "Can not create a
  // new UDP listener bound to {endpoint}: [..]", of kind AddressInUse when another socket
  // held an address tried.
  asio::awaitable<QResult<Locator>> new_listener(EndPoint endpoint) override;
  // Reliable listeners are listed and removed like the others.
  // Error: "Can not delete the UDP listener bound to {endpoint}: [one error per address]", of
  // kind ListenerNotFound when no address tried had a listener.
  asio::awaitable<QResult<void>> del_listener(EndPoint endpoint) override;
  asio::awaitable<std::vector<EndPoint>> get_listeners() override;
  asio::awaitable<std::vector<Locator>> get_locators() override;

  // Tries `dsts` in order, skipping multicast ones; the first connected socket wins. A
  // `bind` is resolved with `resolve` for every destination. Error: "Can not create a new UDP
  // link bound to {endpoint}: [one error per destination]" (["No UDP unicast addresses
  // available"] when none was tried).
  static asio::awaitable<QResult<LinkUnicast>> connect_first(const EndPoint& endpoint,
                                                             const std::vector<SocketAddr>& dsts,
                                                             const UdpConnectConfig& config,
                                                             UdpResolver resolve = get_udp_addrs);

 private:
  const NewLinkSender sender_;
  const std::shared_ptr<const ReliableUdpFactory> reliable_;
  ListenersUnicastIP listeners_;
  // Set once a listener's receive buffer was capped and said so.
  std::atomic<bool> cap_told_{false};
};

// The receive loop of one UDP listener: the first datagram of a new (local, peer) pair makes
// an unconnected link sent into `sender`; later ones go into that link's bounded queue, or are
// dropped and counted when it is full, so the loop never waits for a link. Ends with success when
// `token` is cancelled; with an error when the socket's local address or its packet
// information cannot be had.
// It shares its worker (of the acceptor pool) with other tasks, yet needs no turn budget's
// yields: every turn starts with a wait for the socket that only the worker's reactor completes
// (Asio re-arms the socket for each such wait, so datagrams already queued count), so the loop
// comes back behind whatever the reactor found ready meanwhile, as a yield puts a loop that
// never waits; and a turn ends after a few batches of datagrams or once it held the worker for
// the budget's slice (runtime::TurnBudget::kSlice), whichever comes first.
asio::awaitable<QResult<void>> accept_read_task(std::shared_ptr<asio::ip::udp::socket> socket,
                                                task::CancellationToken token, NewLinkSender sender,
                                                Sleeper sleep = sleep_for);

// Full datagrams (of the UDP MTU) that a listener's socket holds by default before the kernel
// drops: four turns of the receive loop's worth, about 1.1 MiB. A message of a megabyte
// fragmented into datagrams leaves as one burst, and so do the messages of several peers at
// once; the socket keeps them while the loop is held up for a moment.
inline constexpr std::size_t kUdpListenerBurst = 128;

// Sets the receive buffer of a listener's socket: `configured` bytes (the endpoint's
// "so_rcvbuf") when given, else room for kUdpListenerBurst datagrams of the UDP MTU. The
// system may grant less (net.core.rmem_max, 212,992 bytes on a stock host): a warning then says
// so, unless `cap_told` (a link manager's, so once per manager) was set already; this sets it.
// Returns the size granted. Error: the system error of setting it.
QResult<std::size_t> size_listener_receive_buffer(asio::ip::udp::socket& socket,
                                                  std::optional<std::uint32_t> configured,
                                                  std::atomic<bool>& cap_told);

}  // namespace qurel::links
