// Multicast scouting of the node, private to the runtime library.
//  - Sockets: the interfaces scouting uses (get_interfaces), the multicast socket bound to
//    the scouting group and joined to it (bind_mcast_port), and one unicast socket per
//    interface (bind_ucast_port), from which Scouts and Hellos leave.
//  - The Hello responder: answers each Scout of a role set holding the node's role with a
//    Hello (role, id, current locators) sent from the unicast socket whose address shares the
//    longest prefix with the sender's (get_best_match, matching_octets).
//  - The scout loop (scout) and what runs it: a client's connect_first, the lifelong
//    autoconnect_all of routers and peers, and start_scout, which binds the sockets and starts
//    the responder and autoconnect_all as one abortable task of the runtime. Each discovered
//    node is connected through RuntimeState::connect_peer / connect (runtime_state.hpp).
// Sockets are made on the "net" pool's executor and used by one task at a time.
// Received bytes from outside never reach a log line raw: datagram_text bounds them.
#pragma once

#include <qurel/config/sections/scouting.hpp>
#include <qurel/links/net.hpp>
#include <qurel/message/scouting_message.hpp>
#include <qurel/net/protocol/autoconnect.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/priority_range.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::links {
struct Link;
}  // namespace qurel::links

namespace qurel::net::runtime {

class Runtime;

inline constexpr std::string_view kScoutingLog = "qurel::net::runtime::scouting";

using IpAddr = asio::ip::address;
using UdpSocket = asio::ip::udp::socket;
using UdpEndpoint = asio::ip::udp::endpoint;

// After a receive error other than the socket's end, so that a failing socket does not spin.
inline constexpr std::chrono::milliseconds kReceiveErrorPause{100};

// "a.b.c.d:port" or "[v6]:port", as log lines show a socket address.
std::string endpoint_text(const UdpEndpoint& endpoint);
// The socket's local IP address, or "unknown" when it cannot be read.
std::string local_ip_text(const UdpSocket& socket);

// At most this many received bytes are written into a log line.
inline constexpr std::size_t kLoggedDatagramBytes = 64;

// "<n> bytes: 01 09 07", the first kLoggedDatagramBytes bytes in hexadecimal, followed by
// " ..." when the datagram is longer.
std::string datagram_text(std::span<const std::uint8_t> bytes);

// One socket's receive buffer: 65535 bytes, zero-filled once, reused for every datagram.
// Decoding borrows it; the decoded message owns what it holds.
class DatagramBuffer {
 public:
  DatagramBuffer();
  std::span<std::uint8_t> space();
  // The first `n` received bytes (n is at most the buffer's size).
  std::span<const std::uint8_t> received(std::size_t n) const;
  // The first `n` bytes as one scouting message; nothing when they are not one (trailing
  // bytes included).
  std::optional<message::ScoutingMessage> decode(std::size_t n) const;

 private:
  class Bytes;
  std::shared_ptr<Bytes> bytes_;
};

// The interface addresses scouting uses for `setting`: exactly "auto" gives the addresses of
// the active, non-loopback, multicast-capable interfaces (the unspecified IPv6 address, with
// a warning, when there are none); otherwise each comma-separated part, trimmed, is an IP
// address or an interface name whose first address is taken (unknown names and names without
// an address are logged and skipped). The second form resolves over `interfaces`.
std::vector<IpAddr> get_interfaces(std::string_view setting);
std::vector<IpAddr> get_interfaces(std::string_view setting, const links::net::InterfaceList& interfaces);

// The multicast scouting socket: bound to `group` itself with address reuse, joined to the
// group (an IPv6 group once on interface 0; an IPv4 group on each IPv4 address of
// `interfaces`, IPv6 ones skipped with a warning, a failed join a warning), non-blocking, with
// the IPv4 multicast time-to-live `ttl`. Errors, each logged once: "Unable to create datagram
// socket", "Unable to set SO_REUSEADDR option", "Unable to bind UDP port {}", "Unable to join
// multicast group {} on interface 0" (IPv6 only), each with the system error as its cause;
// the plain system error of the non-blocking or time-to-live step. The caller gives up
// scouting on any of them.
QResult<UdpSocket> bind_mcast_port(const UdpEndpoint& group, std::span<const IpAddr> interfaces, std::uint32_t ttl);

// A unicast scouting socket bound to `addr` with port 0, non-blocking, with the IPv4
// multicast time-to-live `ttl`. Errors (logged at warn level): "Unable to create datagram
// socket", "Unable to bind udp port {}:0" with the system error as cause; the plain system
// error of a later step. The caller drops that interface.
QResult<UdpSocket> bind_ucast_port(const IpAddr& addr, std::uint32_t ttl);
// One unicast scouting socket per address of `interfaces`, in order, those that could not be
// bound left out.
std::vector<UdpSocket> bind_ucast_ports(std::span<const IpAddr> interfaces, std::uint32_t ttl);

// The number of leading bytes `addr` shares with `local`, compared over the shorter of the
// two; the byte count of `addr` (4 or 16) when all compared bytes are equal.
std::size_t matching_octets(const IpAddr& addr, const IpAddr& local);

// The socket to answer `addr` from: the highest matching_octets among the sockets whose local
// address can be read, the last one on a tie; nullptr when none can be read. The pointer
// points into `sockets`.
UdpSocket* get_best_match(const IpAddr& addr, std::span<UdpSocket> sockets);

// Answers Scouts arriving on `mcast` from the best-matching socket of `ucast` until the socket
// is closed or the awaiting task is cancelled; datagrams from the node's own unicast sockets,
// undecodable ones, Hellos and Scouts for other roles get no reply; a failed send is logged.
// Both sockets must outlive the loop. Cancellation: ends the loop at its receive or send.
asio::awaitable<void> responder(Runtime runtime, UdpSocket& mcast, std::span<UdpSocket> ucast);

// Runs the responder over `mcast` and `ucast`, which it then owns, as an abortable task of the
// runtime (a client's, which scouts only during its start).
void spawn_responder(const Runtime& runtime, UdpSocket mcast, std::vector<UdpSocket> ucast);

// ---- Scouting for other nodes and connecting to them.

// A Hello handler's verdict: go on scouting, or end the scout loop.
enum class ScoutControl { Continue, Break };
// Called with each accepted Hello; shared by every receive loop of one scout loop.
using HelloHandler = std::function<asio::awaitable<ScoutControl>(message::HelloProto)>;

// The Scout schedule: the first burst at once, then a pause of 1 s that doubles after each
// burst while the doubled pause is at most 8 s.
inline constexpr std::chrono::milliseconds kFirstScoutPause{1000};
inline constexpr std::chrono::milliseconds kLongestScoutPause{8000};
std::chrono::milliseconds next_scout_pause(std::chrono::milliseconds pause);

// The scouting group of a configured address.
UdpEndpoint to_udp_endpoint(const config::SocketAddress& address);

// Sends a Scout for `matcher` from every socket to `group` on the schedule above and hands
// every Hello of a role in `matcher` that arrives on the sockets to `handler`, one at a time
// per socket. Returns only when a handler answers Break; send and receive failures are logged
// and skipped. `sockets` must not be empty and must outlive the loop. Cancellation: ends every
// loop at its current wait, a handler's included.
asio::awaitable<void> scout(std::span<UdpSocket> sockets, protocol::WhatAmIMatcher matcher, UdpEndpoint group,
                            HelloHandler handler);

// Scouts until a node of a role in `matcher` is connected (Runtime::connect), or fails with
// "timeout" once `timeout` passed (the longest duration waits for ever). A Hello without
// locators, or a node that cannot be connected, does not end it. Cancellation: as scout.
asio::awaitable<QResult<void>> connect_first(Runtime runtime, std::span<UdpSocket> sockets,
                                             protocol::WhatAmIMatcher matcher, UdpEndpoint group,
                                             std::chrono::nanoseconds timeout);

// Scouts for the node's whole life and connects (connect_peer) to every node `rule` admits.
// Never returns while the node runs. Cancellation: as scout.
asio::awaitable<QResult<void>> autoconnect_all(Runtime runtime, std::span<UdpSocket> sockets,
                                               net_protocol::AutoConnect rule, UdpEndpoint group);

// Binds the scouting sockets over the interfaces of `interface_setting` (the time-to-live from
// scouting/multicast/ttl, 1 when unset) and starts, as one abortable task of the runtime, the
// responder when `listen` is set and autoconnect_all when `rule` admits a role; nothing is
// started (and the sockets are closed) when no interface or no unicast socket is left.
// Errors: bind_mcast_port's. Returns without waiting for the task.
QResult<void> start_scout(const Runtime& runtime, bool listen, net_protocol::AutoConnect rule,
                          const UdpEndpoint& group, std::string_view interface_setting);

// The kind of link a locator opens, so that a discovered node gets one link per kind: its
// "prio" range (none when absent or unreadable) and its reliability (none when the link
// registry cannot tell). Equal when both parts are.
struct LinkClass {
  std::optional<protocol::PriorityRange> priorities;
  std::optional<bool> reliable;

  static LinkClass of(const protocol::Locator& locator);
  // A link's negotiated range, and the reliability of its destination.
  static LinkClass of(const links::Link& link);
  friend bool operator==(const LinkClass&, const LinkClass&) = default;
};

}  // namespace qurel::net::runtime
