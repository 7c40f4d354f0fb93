#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/slice_buffer.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/scouting_codec.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/runtime/runtime.hpp>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/ranges.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>

#include "orchestrator/scouting.hpp"
#include "runtime_state.hpp"

namespace qurel::net::runtime {

namespace detail::scouting_sockets {

constexpr std::size_t kDatagramCapacity = 65535;

// The IPv4 multicast time-to-live, set at the IPv4 level whatever the socket's family (Asio's
// `hops` would set the IPv6 option on an IPv6 socket).
class MulticastTtlV4 {
 public:
  explicit MulticastTtlV4(std::uint32_t ttl) : value_(static_cast<int>(std::min<std::uint32_t>(ttl, INT_MAX))) {}
  template <class Protocol>
  int level(const Protocol&) const {
    return IPPROTO_IP;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return IP_MULTICAST_TTL;
  }
  template <class Protocol>
  const int* data(const Protocol&) const {
    return &value_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof(value_);
  }

 private:
  int value_;
};

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

UdpSocket new_socket() { return UdpSocket(::qurel::runtime::executor(::qurel::runtime::QRuntime::Net)); }

// Non-blocking, then the time-to-live: the steps both kinds of scouting socket end with.
QResult<void> finish_socket(UdpSocket& socket, std::uint32_t ttl) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(QError::from_io(ec));
  socket.set_option(MulticastTtlV4(ttl), ec);
  if (ec) return std::unexpected(QError::from_io(ec));
  return {};
}

QError with_system_cause(std::string message, const boost::system::error_code& ec) {
  return QError(std::move(message)).with_cause(QError::from_io(ec));
}

std::string text(const UdpEndpoint& e) { return endpoint_text(e); }
std::string text(const IpAddr& ip) { return links::ip_to_string(ip); }

template <class AutoAddrs, class Lookup>
std::vector<IpAddr> resolve_interfaces(std::string_view setting, AutoAddrs auto_addrs, Lookup lookup) {
  if (setting == "auto") {
    std::vector<IpAddr> found = auto_addrs();
    if (found.empty()) {
      QLOG(warn, kScoutingLog, "Unable to find active, non-loopback multicast interface. Will use [::].");
      return {asio::ip::address_v6::any()};
    }
    return found;
  }
  std::vector<IpAddr> out;
  for (std::size_t start = 0; start <= setting.size();) {
    const std::size_t comma = std::min(setting.find(',', start), setting.size());
    const std::string_view part = trim(setting.substr(start, comma - start));
    start = comma + 1;
    boost::system::error_code ec;
    const IpAddr ip = asio::ip::make_address(part, ec);
    if (!ec) {
      out.push_back(ip);
      continue;
    }
    const QResult<std::optional<IpAddr>> found = lookup(part);
    if (!found) {
      QLOG(error, kScoutingLog, "Unable to find interface {}: {}", part, found.error());
    } else if (!*found) {
      QLOG(error, kScoutingLog, "Unable to find interface {}", part);
    } else {
      out.push_back(**found);
    }
  }
  return out;
}

// The socket's end: closed, or the task awaiting it cancelled.
bool socket_ended(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace detail::scouting_sockets

namespace ss = detail::scouting_sockets;

std::string endpoint_text(const UdpEndpoint& endpoint) {
  return links::to_string(links::SocketAddr::from(endpoint));
}

std::string local_ip_text(const UdpSocket& socket) {
  boost::system::error_code ec;
  const UdpEndpoint local = socket.local_endpoint(ec);
  return ec ? std::string("unknown") : links::ip_to_string(local.address());
}

std::string datagram_text(std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> shown = bytes.first(std::min(bytes.size(), kLoggedDatagramBytes));
  return fmt::format("{} bytes: {:02x}{}", bytes.size(), fmt::join(shown, " "),
                     shown.size() < bytes.size() ? " ..." : "");
}

class DatagramBuffer::Bytes final : public buffers::SliceBuffer {
 public:
  std::span<const std::uint8_t> bytes() const override { return data_; }
  std::vector<std::uint8_t> data_ = std::vector<std::uint8_t>(ss::kDatagramCapacity, 0);
};

DatagramBuffer::DatagramBuffer() : bytes_(std::make_shared<Bytes>()) {}

std::span<std::uint8_t> DatagramBuffer::space() { return bytes_->data_; }

std::span<const std::uint8_t> DatagramBuffer::received(std::size_t n) const {
  return std::span<const std::uint8_t>(bytes_->data_).first(std::min(n, bytes_->data_.size()));
}

std::optional<message::ScoutingMessage> DatagramBuffer::decode(std::size_t n) const {
  QResult<buffers::QSlice> slice = buffers::QSlice::make(bytes_, 0, std::min(n, bytes_->data_.size()));
  if (!slice) return std::nullopt;
  buffers::QSliceReader reader(*slice);
  buffers::ReadResult<message::ScoutingMessage> msg = codec::read_scouting_message(reader);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

std::vector<IpAddr> get_interfaces(std::string_view setting) {
  return ss::resolve_interfaces(
      setting, [] { return links::net::get_multicast_interfaces(); },
      [](std::string_view name) { return links::net::get_interface(name); });
}

std::vector<IpAddr> get_interfaces(std::string_view setting, const links::net::InterfaceList& interfaces) {
  return ss::resolve_interfaces(
      setting, [&] { return links::net::get_multicast_interfaces(interfaces); },
      [&](std::string_view name) { return links::net::get_interface(interfaces, name); });
}

QResult<UdpSocket> bind_mcast_port(const UdpEndpoint& group, std::span<const IpAddr> interfaces, std::uint32_t ttl) {
  UdpSocket socket = ss::new_socket();
  boost::system::error_code ec;
  socket.open(group.protocol(), ec);
  if (ec) {
    QLOG(error, kScoutingLog, "Unable to create datagram socket: {}", ec.message());
    return std::unexpected(ss::with_system_cause("Unable to create datagram socket", ec));
  }
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) {
    QLOG(error, kScoutingLog, "Unable to set SO_REUSEADDR option: {}", ec.message());
    return std::unexpected(ss::with_system_cause("Unable to set SO_REUSEADDR option", ec));
  }
  socket.bind(group, ec);
  if (ec) {
    QLOG(error, kScoutingLog, "Unable to bind UDP port {}: {}", ss::text(group), ec.message());
    return std::unexpected(ss::with_system_cause(fmt::format("Unable to bind UDP port {}", ss::text(group)), ec));
  }
  QLOG(debug, kScoutingLog, "UDP port bound to {}", ss::text(group));

  const IpAddr& group_ip = group.address();
  if (group_ip.is_v6()) {
    socket.set_option(asio::ip::multicast::join_group(group_ip.to_v6(), 0), ec);
    if (ec) {
      QLOG(error, kScoutingLog, "Unable to join multicast group {} on interface 0: {}", ss::text(group_ip), ec.message());
      return std::unexpected(
          ss::with_system_cause(fmt::format("Unable to join multicast group {} on interface 0", ss::text(group_ip)), ec));
    }
    QLOG(debug, kScoutingLog, "Joined multicast group {} on interface 0", ss::text(group_ip));
  } else {
    for (const IpAddr& iface : interfaces) {
      if (iface.is_v6()) {
        QLOG(warn, kScoutingLog, "Cannot join IpV4 multicast group {} on IpV6 iface {}", ss::text(group_ip), ss::text(iface));
        continue;
      }
      socket.set_option(asio::ip::multicast::join_group(group_ip.to_v4(), iface.to_v4()), ec);
      if (ec) {
        QLOG(warn, kScoutingLog, "Unable to join multicast group {} on interface {}: {}", ss::text(group_ip), ss::text(iface), ec.message());
      } else {
        QLOG(debug, kScoutingLog, "Joined multicast group {} on interface {}", ss::text(group_ip), ss::text(iface));
      }
    }
  }
  QLOG(info, kScoutingLog, "Listening scout messages on {}", ss::text(group));

  if (QResult<void> finished = ss::finish_socket(socket, ttl); !finished) return std::unexpected(finished.error());
  if (ttl > 1 && group_ip.is_v6()) {
    QLOG(warn, kScoutingLog,
         "UDP Multicast TTL has been set to a value greater than 1 on a socket bound to an IPv6 address. This might "
         "not have the desired effect");
  }
  return socket;
}

QResult<UdpSocket> bind_ucast_port(const IpAddr& addr, std::uint32_t ttl) {
  UdpSocket socket = ss::new_socket();
  boost::system::error_code ec;
  const UdpEndpoint local(addr, 0);
  socket.open(local.protocol(), ec);
  if (ec) {
    QLOG(warn, kScoutingLog, "Unable to create datagram socket: {}", ec.message());
    return std::unexpected(ss::with_system_cause("Unable to create datagram socket", ec));
  }
  socket.bind(local, ec);
  if (ec) {
    QLOG(warn, kScoutingLog, "Unable to bind udp port {}:0: {}", ss::text(addr), ec.message());
    return std::unexpected(ss::with_system_cause(fmt::format("Unable to bind udp port {}:0", ss::text(addr)), ec));
  }
  QLOG(debug, kScoutingLog, "UDP port bound to {}", ss::text(socket.local_endpoint(ec)));
  if (QResult<void> finished = ss::finish_socket(socket, ttl); !finished) return std::unexpected(finished.error());
  return socket;
}

std::vector<UdpSocket> bind_ucast_ports(std::span<const IpAddr> interfaces, std::uint32_t ttl) {
  std::vector<UdpSocket> sockets;
  for (const IpAddr& iface : interfaces) {
    QResult<UdpSocket> socket = bind_ucast_port(iface, ttl);
    if (socket) sockets.push_back(std::move(*socket));
  }
  return sockets;
}

std::size_t matching_octets(const IpAddr& addr, const IpAddr& local) {
  const auto bytes_of = [](const IpAddr& ip) {
    std::vector<std::uint8_t> out;
    if (ip.is_v4()) {
      const auto b = ip.to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      const auto b = ip.to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
    return out;
  };
  const std::vector<std::uint8_t> a = bytes_of(addr);
  const std::vector<std::uint8_t> l = bytes_of(local);
  const std::size_t n = std::min(a.size(), l.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != l[i]) return i;
  }
  return a.size();
}

UdpSocket* get_best_match(const IpAddr& addr, std::span<UdpSocket> sockets) {
  UdpSocket* best = nullptr;
  std::size_t best_score = 0;
  for (UdpSocket& socket : sockets) {
    boost::system::error_code ec;
    const UdpEndpoint local = socket.local_endpoint(ec);
    if (ec) continue;
    const std::size_t score = matching_octets(addr, local.address());
    if (best == nullptr || score >= best_score) {
      best = &socket;
      best_score = score;
    }
  }
  return best;
}

asio::awaitable<void> responder(Runtime runtime, UdpSocket& mcast, std::span<UdpSocket> ucast) {
  const RuntimeState& state = *runtime.state();
  std::vector<UdpEndpoint> own;
  for (UdpSocket& socket : ucast) {
    boost::system::error_code ec;
    const UdpEndpoint local = socket.local_endpoint(ec);
    if (!ec) own.push_back(local);
  }
  QLOG(debug, kScoutingLog, "Waiting for UDP datagram...");
  DatagramBuffer buffer;
  std::vector<std::uint8_t> reply;
  for (;;) {
    UdpEndpoint sender;
    boost::system::error_code ec;
    const std::size_t n = co_await mcast.async_receive_from(asio::buffer(buffer.space().data(), buffer.space().size()),
                                                            sender, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ss::socket_ended(ec)) co_return;
      QLOG(debug, kScoutingLog, "Error receiving UDP datagram: {}", ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, kReceiveErrorPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (std::find(own.begin(), own.end(), sender) != own.end()) {
      QLOG(trace, kScoutingLog, "Ignore UDP datagram from own socket");
      continue;
    }
    std::optional<message::ScoutingMessage> msg = buffer.decode(n);
    if (!msg) {
      QLOG(trace, kScoutingLog, "Received unexpected UDP datagram from {}: {}", ss::text(sender),
           datagram_text(buffer.received(n)));
      continue;
    }
    QLOG(trace, kScoutingLog, "Received {} from {}", *msg, ss::text(sender));
    const auto* scout = std::get_if<message::Scout>(&msg->body);
    if (scout == nullptr || !scout->what.matches(state.whatami())) continue;

    const message::ScoutingMessage hello{message::HelloProto{.version = message::kScoutingVersion,
                                                             .whatami = state.whatami(),
                                                             .qid = state.qid(),
                                                             .locators = state.get_locators()}};
    UdpSocket* socket = get_best_match(sender.address(), ucast);
    if (socket == nullptr) {
      QLOG(error, kScoutingLog, "Unable to send {} to {}: no unicast scouting socket with a local address", hello,
           ss::text(sender));
      continue;
    }
    QLOG(trace, kScoutingLog, "Send {} to {} on interface {}", hello, ss::text(sender), local_ip_text(*socket));
    reply.clear();
    buffers::VecWriter writer(reply);
    if (!codec::write_scouting_message(writer, hello)) {
      QLOG(error, kScoutingLog, "Unable to send {} to {}: a locator is too long to encode", hello, ss::text(sender));
      continue;
    }
    co_await socket->async_send_to(asio::buffer(reply), sender, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      QLOG(error, kScoutingLog, "Unable to send {} to {}: {}", hello, ss::text(sender), ec.message());
    }
  }
}

}  // namespace qurel::net::runtime
