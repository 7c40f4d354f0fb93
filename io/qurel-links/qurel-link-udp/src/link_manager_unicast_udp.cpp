#include <qurel/links/dscp.hpp>
#include <qurel/links/error_list.hpp>
#include <qurel/links/link_errors.hpp>
#include <qurel/links/net.hpp>
#include <qurel/links/tcp_socket_config.hpp>
#include <qurel/links/udp/link_manager_unicast_udp.hpp>
#include <qurel/links/udp/link_unicast_udp.hpp>
#include <qurel/links/udp/link_unicast_udp_unconnected.hpp>
#include <qurel/links/udp/pkt_info_udp_socket.hpp>
#include <qurel/links/udp/udp_locator_inspector.hpp>
#include <qurel/log/log.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/runtime/turn_budget.hpp>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <chrono>

#include <unistd.h>

namespace qurel::links {

namespace {

using asio::ip::udp;

// The largest UDP payload over IPv4 and IPv6 alike: what a datagram's buffers hold.
constexpr std::size_t kReceiveBufferSize = 65487;
// A datagram's first bytes go to a buffer that holds a whole batch of a link (its MTU), the
// rest of a longer one to an overflow buffer: a queued datagram of the usual size then
// holds no more than that, and the overflow goes straight back for the next receive.
constexpr std::size_t kPrimaryBufferSize = UDP_DEFAULT_MTU;
constexpr std::size_t kOverflowBufferSize = kReceiveBufferSize - kPrimaryBufferSize;
// Batches one turn of a receive loop takes at most once the socket is readable, checking the
// token between them; a turn also ends once it has held its worker for the runtime's turn
// slice (runtime::TurnBudget::kSlice), whichever comes first (accept_read_task's header).
constexpr int kBatchesPerTurn = 4;

// The debug form of a "rel" parse error: InvalidReliability { found: "2" }.
std::string reliability_debug(const QError& error) {
  if (const auto* invalid = error.get<protocol::InvalidReliability>()) {
    return fmt::format("InvalidReliability {{ found: \"{}\" }}", invalid->found);
  }
  return error.to_string();
}

// Whether the endpoint is reliable (rel=1); refuses an unreadable "rel", and rel=1 when the
// manager has no reliable-UDP factory.
QResult<bool> check_reliable(const EndPoint& endpoint, bool has_factory) {
  const QResult<bool> reliable = UdpLocatorInspector::is_reliable(endpoint.to_locator());
  if (!reliable) {
    return std::unexpected(QERR("Failed to parse reliability config for UDP endpoint '{}': {}", endpoint,
                                reliability_debug(reliable.error())));
  }
  if (*reliable && !has_factory) {
    return std::unexpected(QERR("Reliable UDP (rel=1) needs the QUIC links, which are not built yet: {}", endpoint));
  }
  return *reliable;
}

struct ConnectedUdp {
  std::shared_ptr<udp::socket> socket;
  SocketAddr local;
  SocketAddr peer;
};

SocketAddr unspecified_of(const SocketAddr& like) {
  return like.is_ipv6() ? SocketAddr{asio::ip::address_v6::any(), 0} : SocketAddr{asio::ip::address_v4::any(), 0};
}

// A socket bound as `config` says and connected to `dst`; a failed step closes it.
asio::awaitable<QResult<ConnectedUdp>> connect_one(const SocketAddr& dst, const UdpConnectConfig& config,
                                                   const UdpResolver& resolve) {
  SocketAddr local = unspecified_of(dst);
  if (config.bind) {
    QResult<std::vector<SocketAddr>> bound = co_await resolve(*config.bind);
    if (!bound) {
      co_return std::unexpected(bound.error());
    }
    if (bound->empty()) {
      co_return std::unexpected(QERR("No UDP socket addr found bound to {}", *config.bind));
    }
    local = bound->front();
  }
  auto socket = std::make_shared<udp::socket>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket->open(local.udp().protocol(), ec);
  if (!ec) {
    socket->bind(local.udp(), ec);
  }
  if (ec) {
    QError error = QERR("Can not create a new UDP link bound to {}: {}", local, ec.message());
    QLOG(warn, "qurel::links::udp", "{}", error.message());
    co_return std::unexpected(std::move(error));
  }
  if (config.iface) {
    QResult<void> tied = net::set_bind_to_device_udp_socket(*socket, *config.iface);
    if (!tied) {
      co_return std::unexpected(tied.error());
    }
  }
  if (config.dscp) {
    if (const std::error_code dscp_ec = set_dscp(*socket, dst, *config.dscp)) {
      co_return std::unexpected(QError(dscp_ec.message()));
    }
  }
  socket->connect(dst.udp(), ec);
  if (ec) {
    QError error = QERR("Can not connect a new UDP link to {}: {}", dst, ec.message());
    QLOG(warn, "qurel::links::udp", "{}", error.message());
    co_return std::unexpected(std::move(error));
  }
  const udp::endpoint local_end = socket->local_endpoint(ec);
  if (ec) {
    QError error = QERR("Can not get local_addr for UDP link bound src {}: to :{} : {}", local, dst, ec.message());
    QLOG(warn, "qurel::links::udp", "{}", error.message());
    co_return std::unexpected(std::move(error));
  }
  const udp::endpoint peer_end = socket->remote_endpoint(ec);
  if (ec) {
    QError error = QERR("Can not get peer_addr for UDP link bound src {}: to :{} : {}", local, dst, ec.message());
    QLOG(warn, "qurel::links::udp", "{}", error.message());
    co_return std::unexpected(std::move(error));
  }
  co_return ConnectedUdp{std::move(socket), SocketAddr::from(local_end), SocketAddr::from(peer_end)};
}

}  // namespace

asio::awaitable<QResult<LinkUnicast>> LinkManagerUnicastUdp::connect_first(const EndPoint& endpoint,
                                                                          const std::vector<SocketAddr>& dsts,
                                                                          const UdpConnectConfig& config,
                                                                          UdpResolver resolve) {
  std::vector<QError> errors;
  for (const SocketAddr& dst : dsts) {
    if (is_multicast(dst.ip)) {
      continue;
    }
    QResult<ConnectedUdp> connected = co_await connect_one(dst, config, resolve);
    if (connected) {
      auto link = std::make_shared<LinkUnicastUdp>(LinkUnicastUdpConnected{std::move(connected->socket)},
                                                   connected->local, connected->peer);
      co_return LinkUnicast::single(std::move(link));
    }
    errors.push_back(std::move(connected.error()));
  }
  if (errors.empty()) {
    errors.push_back(QError("No UDP unicast addresses available"));
  }
  co_return std::unexpected(QERR("Can not create a new UDP link bound to {}: {}", endpoint, error_list(errors)));
}

asio::awaitable<QResult<LinkUnicast>> LinkManagerUnicastUdp::new_link(EndPoint endpoint) {
  const QResult<bool> reliable = check_reliable(endpoint, reliable_ != nullptr);
  if (!reliable) {
    co_return std::unexpected(reliable.error());
  }
  if (*reliable) {
    co_return co_await reliable_->connect(std::move(endpoint));
  }
  QResult<std::vector<SocketAddr>> dsts = co_await get_udp_addrs(endpoint.address());
  if (!dsts) {
    co_return std::unexpected(dsts.error());
  }
  const protocol::Parameters config = endpoint.config();
  UdpConnectConfig connect;
  if (const auto iface = config.get("iface")) {
    connect.iface = std::string(*iface);
  }
  if (const auto bind = config.get("bind")) {
    connect.bind = std::string(*bind);
  }
  if (connect.iface && connect.bind) {
    co_return std::unexpected(
        QError("Using Config options `iface` and `bind` in conjunction is unsupported at this time iface \"bind\""));
  }
  QResult<std::optional<std::uint32_t>> dscp = parse_dscp(config);
  if (!dscp) {
    co_return std::unexpected(dscp.error());
  }
  connect.dscp = *dscp;
  co_return co_await connect_first(endpoint, *dsts, connect);
}

QResult<std::size_t> size_listener_receive_buffer(udp::socket& socket, std::optional<std::uint32_t> configured,
                                                  std::atomic<bool>& cap_told) {
  const std::size_t asked = configured ? *configured : kUdpListenerBurst * UDP_DEFAULT_MTU;
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(asked)), ec);
  asio::socket_base::receive_buffer_size granted;
  if (!ec) socket.get_option(granted, ec);
  if (ec) return std::unexpected(QError::from_io(ec));
  // Asio reports what was granted (Linux reports twice that, its bookkeeping counted).
  const auto reported = static_cast<std::size_t>(granted.value());
  if (reported < asked && !cap_told.exchange(true)) {
    QLOG(warn, "qurel::links::udp",
         "The system caps the receive buffer of UDP listeners: {} bytes asked, {} granted (net.core.rmem_max)", asked,
         reported);
  }
  return reported;
}

asio::awaitable<QResult<void>> accept_read_task(std::shared_ptr<udp::socket> socket, task::CancellationToken token,
                                                NewLinkSender sender, Sleeper sleep) {
  const auto links = std::make_shared<UdpLinkTable>();
  boost::system::error_code ec;
  const udp::endpoint local_end = socket->local_endpoint(ec);
  QResult<SocketAddr> local = SocketAddr::from(local_end);
  if (ec) {
    local = std::unexpected(QError(ec.message()));
  }
  std::optional<PktInfoUdpSocket> pktinfo;
  if (local) {
    // The socket moves to this loop's own io_context: a datagram then wakes the loop's thread
    // alone, not another worker's reactor that hands the loop over.
    auto own = std::make_shared<udp::socket>(co_await asio::this_coro::executor);
    const int fd = socket->release(ec);
    if (!ec) {
      own->assign(local_end.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
    if (ec) {
      QError error = QERR("Can not create a new UDP listener on {}: {}", *local, ec.message());
      QLOG(warn, "qurel::links::udp", "{}", error.message());
      co_return std::unexpected(std::move(error));
    }
    socket = std::move(own);
    QResult<PktInfoUdpSocket> created = PktInfoUdpSocket::create(socket);
    if (!created) {
      QError error = QERR("Failed to enable IP_PKTINFO: {}", created.error().message());
      QLOG(warn, "qurel::links::udp", "{}", error.message());
      co_return std::unexpected(std::move(error));
    }
    pktinfo.emplace(std::move(*created));
  }
  // On an unspecified address the replies name their source, as the peer expects it; the
  // system cannot put an IPv4 source on an IPv6 socket, mapped addresses keep its choice.
  const bool unspecified = local && local->ip.is_unspecified();
  const bool socket_v6 = local && local->is_ipv6();
  auto pin_source = [&](const SocketAddr& at) {
    return unspecified && at.is_ipv6() == socket_v6 && !(at.is_ipv6() && at.ip.to_v6().is_v4_mapped());
  };
  const std::weak_ptr<udp::socket> weak_socket = socket;
  socket.reset();  // the receiver's handle keeps it; links only borrow it

  const AcceptLoop loop{.kind = "UDP",
                        .throttle = std::chrono::microseconds(UDP_ACCEPT_THROTTLE_TIME),
                        .sleep = std::move(sleep)};
  // Hands one received datagram to its pair's link, making the link first for a new pair.
  // Never waits: a link whose queue is full drops it (and counts it), so no peer holds up
  // the others.
  auto demultiplex = [&](UdpDatagram datagram, const UdpReceived& received) {
    const UdpLinkKey key{received.local, received.peer};
    const auto entry = links->find(key);
    if (!entry) {
      QLOG(debug, "qurel::links::udp", "Accepted UDP connection on {}: {}", key.local, key.peer);
      auto state = std::make_shared<LinkUnicastUdpUnconnected>(weak_socket, links, pin_source(key.local));
      links->insert(key, state);
      // Queued before the link is handed out, so that its entry is already there when its
      // receiver sees it: a link released at once then drops the pair's next datagram, which
      // would otherwise make a second link for the pair.
      (void)state->deliver(std::move(datagram));
      if (!sender.send_or_log(LinkUnicast::single(std::make_shared<LinkUnicastUdp>(state, key.local, key.peer)))) {
        links->remove_if(key, state.get());  // nobody takes links: the pair's next datagram tries again
      }
      return;
    }
    if (const auto state = entry->lock()) {
      (void)state->deliver(std::move(datagram));
      return;
    }
    links->remove(key);
  };
  // The buffers of the next batch: taken from the pools as a datagram keeps them, reused as
  // they are when it does not (an overflow a short datagram left empty, a dropped datagram).
  UdpBufferPool primaries(kPrimaryBufferSize, 2 * kUdpBatchMax);
  UdpBufferPool overflows(kOverflowBufferSize, kUdpBatchMax);
  std::array<std::optional<UdpBuffer>, kUdpBatchMax> primary;
  std::array<std::optional<UdpBuffer>, kUdpBatchMax> overflow;
  std::array<UdpBatchSlot, kUdpBatchMax> slots;
  std::array<std::optional<UdpReceived>, kUdpBatchMax> received;
  // One turn waits until the socket is readable, then takes what is queued in batches (a
  // bounded number, checking the token between them), so a burst pays for one system call per
  // batch. Error: the socket's.
  auto turn = [&]() -> asio::awaitable<std::optional<QError>> {
    if (const std::error_code ec = co_await pktinfo->wait_readable()) {
      co_return QError(ec.message());
    }
    const auto turn_end = std::chrono::steady_clock::now() + runtime::TurnBudget::kSlice;
    for (int batch = 0; batch < kBatchesPerTurn && !token.is_cancelled(); ++batch) {
      if (batch > 0 && std::chrono::steady_clock::now() >= turn_end) break;
      for (std::size_t i = 0; i < kUdpBatchMax; ++i) {
        if (!primary[i]) primary[i].emplace(primaries.take());
        if (!overflow[i]) overflow[i].emplace(overflows.take());
        slots[i] = UdpBatchSlot{{(*primary[i])->get(), kPrimaryBufferSize}, {(*overflow[i])->get(), kOverflowBufferSize}};
      }
      auto n = pktinfo->try_receive_batch(slots, received);
      if (!n) {
        if (n.error() == std::errc::operation_would_block || n.error() == std::errc::resource_unavailable_try_again) {
          break;
        }
        co_return QError(n.error().message());
      }
      for (std::size_t i = 0; i < *n; ++i) {
        // Dropped at once: a datagram too long (logged), and an empty one, which carries no
        // batch (a pause would let any sender stall the listener).
        if (!received[i] || received[i]->length == 0) continue;
        const std::size_t length = received[i]->length;
        UdpDatagram datagram{std::move(*primary[i]), kPrimaryBufferSize, std::nullopt, length};
        primary[i].reset();
        if (length > kPrimaryBufferSize) {
          datagram.overflow = std::move(overflow[i]);
          overflow[i].reset();
        }
        demultiplex(std::move(datagram), *received[i]);
      }
      if (*n < kUdpBatchMax) break;  // the queue is empty: back to waiting
    }
    co_return std::nullopt;
  };
  // Turns follow each other inside one race with the token, which costs far more than a turn
  // of a datagram or two; the cancellation ends the wait for the socket. Ends on a failure.
  AcceptOne accept_one = [&]() -> asio::awaitable<QResult<void>> {
    while (!token.is_cancelled()) {
      std::optional<QError> failed = co_await turn();
      if (failed) co_return std::unexpected(std::move(*failed));
    }
    co_return QResult<void>{};
  };
  co_return co_await run_accept_loop(loop, std::move(local), token, std::move(accept_one));
}

asio::awaitable<QResult<Locator>> LinkManagerUnicastUdp::new_listener(EndPoint endpoint) {
  const QResult<bool> reliable = check_reliable(endpoint, reliable_ != nullptr);
  if (!reliable) {
    co_return std::unexpected(reliable.error());
  }
  if (*reliable) {
    co_return co_await reliable_->listen(std::move(endpoint), listeners_, sender_);
  }
  QResult<std::vector<SocketAddr>> addrs = co_await get_udp_addrs(endpoint.address());
  if (!addrs) {
    co_return std::unexpected(addrs.error());
  }
  const protocol::Parameters config = endpoint.config();
  const std::optional<std::string_view> iface = config.get("iface");
  QResult<std::optional<std::uint32_t>> dscp = parse_dscp(config);
  if (!dscp) {
    co_return std::unexpected(dscp.error());
  }
  QResult<std::optional<std::uint32_t>> receive_buffer =
      read_buffer_size(config, "so_rcvbuf", "Unknown UDP read buffer size argument: {}");
  if (!receive_buffer) {
    co_return std::unexpected(receive_buffer.error());
  }
  const asio::any_io_executor acceptor_pool = runtime::executor(runtime::QRuntime::Acc);
  std::vector<QError> errors;
  for (const SocketAddr& addr : *addrs) {
    if (is_multicast(addr.ip)) {
      continue;
    }
    auto socket = std::make_shared<udp::socket>(acceptor_pool);
    boost::system::error_code ec;
    socket->open(addr.udp().protocol(), ec);
    if (!ec) {
      socket->bind(addr.udp(), ec);
    }
    udp::endpoint local_end;
    if (!ec) {
      if (iface) {
        if (QResult<void> tied = net::set_bind_to_device_udp_socket(*socket, *iface); !tied) {
          errors.push_back(std::move(tied.error()));
          continue;
        }
      }
      if (*dscp) {
        if (const std::error_code dscp_ec = set_dscp(*socket, addr, **dscp)) {
          errors.push_back(QError(dscp_ec.message()));
          continue;
        }
      }
      if (QResult<std::size_t> sized = size_listener_receive_buffer(*socket, *receive_buffer, cap_told_); !sized) {
        errors.push_back(std::move(sized.error()));
        continue;
      }
      local_end = socket->local_endpoint(ec);
    }
    if (ec) {
      QError error = error_of_kind_if<AddressInUse>(
          is_address_in_use(ec), fmt::format("Can not create a new UDP listener on {}: {}", addr, ec.message()));
      QLOG(warn, "qurel::links::udp", "{}", error.message());
      errors.push_back(std::move(error));
      continue;
    }
    const SocketAddr local = SocketAddr::from(local_end);
    QResult<EndPoint> listened =
        EndPoint::create(endpoint.protocol(), to_string(local), endpoint.metadata().as_str(), endpoint.config().as_str());
    if (!listened) {
      co_return std::unexpected(listened.error());
    }
    task::CancellationToken token = listeners_.token().child_token();
    Locator locator = listened->to_locator();
    QResult<void> added =
        listeners_.add_listener(std::move(*listened), local, accept_read_task(std::move(socket), token, sender_), token);
    if (!added) {
      co_return std::unexpected(added.error());
    }
    co_return locator;
  }
  if (errors.empty()) {
    errors.push_back(QError("No UDP unicast addresses available"));
  }
  co_return std::unexpected(error_of_kind_if<AddressInUse>(
      any_of_kind<AddressInUse>(errors),
      fmt::format("Can not create a new UDP listener bound to {}: {}", endpoint, error_list(errors))));
}

asio::awaitable<QResult<void>> LinkManagerUnicastUdp::del_listener(EndPoint endpoint) {
  QResult<std::vector<SocketAddr>> addrs = co_await get_udp_addrs(endpoint.address());
  if (!addrs) {
    co_return std::unexpected(addrs.error());
  }
  const auto deleted = co_await listeners_.del_first_of(std::move(*addrs));
  if (!deleted) {
    co_return std::unexpected(error_of_kind_if<ListenerNotFound>(
        all_of_kind<ListenerNotFound>(deleted.error()),
        fmt::format("Can not delete the UDP listener bound to {}: {}", endpoint, error_list(deleted.error()))));
  }
  co_return QResult<void>{};
}

asio::awaitable<std::vector<EndPoint>> LinkManagerUnicastUdp::get_listeners() { co_return listeners_.get_endpoints(); }

asio::awaitable<std::vector<Locator>> LinkManagerUnicastUdp::get_locators() { co_return listeners_.get_locators(); }

}  // namespace qurel::links
