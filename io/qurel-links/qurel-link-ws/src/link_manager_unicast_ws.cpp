#include <qurel/links/link_errors.hpp>
#include <qurel/links/net.hpp>
#include <qurel/links/ws/link_manager_unicast_ws.hpp>
#include <qurel/links/ws/link_unicast_ws.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/task_controller.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <optional>

namespace qurel::links {

namespace {

namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

// Both ends of a connection. Error: the system error of either read.
QResult<std::pair<SocketAddr, SocketAddr>> ends_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) {
    return std::unexpected(QError(ec.message()));
  }
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    return std::unexpected(QError(ec.message()));
  }
  return std::pair{SocketAddr::from(local), SocketAddr::from(peer)};
}

// The listening socket on `addr` (address reuse on) and the address it is bound to.
QResult<SocketAddr> bind_listener(tcp::acceptor& acceptor, const SocketAddr& addr) {
  boost::system::error_code ec;
  acceptor.open(addr.tcp().protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr.tcp(), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(error_of_kind_if<AddressInUse>(
        is_address_in_use(ec), fmt::format("Can not create a new TCP (WebSocket) listener on {}: {}", addr, ec.message())));
  }
  return SocketAddr::from(local);
}

// A connection lives on the receive pool, where the transport reads its link: its handshake,
// Beast's timers, and the link's strand when no pool worker reads first (the first reading
// worker takes the strand otherwise). The link outlives its opener's executor anyway.
asio::any_io_executor connection_pool() { return runtime::executor(runtime::QRuntime::Rx); }

// The opening handshake of one accepted connection; a completed one becomes a link in the
// new-link channel, a failed or timed-out one only drops its connection.
asio::awaitable<void> server_handshake(tcp::socket socket, SocketAddr src, SocketAddr dst, NewLinkSender sender,
                                       std::chrono::milliseconds timeout) {
  WsStream ws(std::move(socket));
  ws.set_option(websocket::stream_base::timeout{
      .handshake_timeout = timeout, .idle_timeout = websocket::stream_base::none(), .keep_alive_pings = false});
  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    QLOG(trace, "qurel::links::ws", "Error when creating the WebSocket session: {}", ec.message());
    co_return;
  }
  sender.send_or_log(LinkUnicast::single(std::make_shared<LinkUnicastWs>(std::move(ws), boost::beast::role_type::server, src, dst, timeout)));
}

bool is_kept(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const std::uint8_t first = ip.to_v4().to_bytes()[0];
    return first != 127 && (first & 0xF0) != 0xE0;
  }
  const asio::ip::address_v6 v6 = ip.to_v6();
  return !v6.is_loopback() && v6.to_bytes()[0] != 0xFF;
}

}  // namespace

std::vector<Locator> ws_listener_locators(const EndPoint& endpoint, const SocketAddr& bound,
                                          const std::vector<asio::ip::address>& local) {
  if (!bound.ip.is_unspecified()) {
    return {endpoint.to_locator()};
  }
  std::vector<Locator> out;
  const protocol::Parameters metadata = endpoint.metadata();
  for (const asio::ip::address& ip : local) {
    if (ip.is_v4() != bound.ip.is_v4() || !is_kept(ip)) {
      continue;
    }
    // An expanded IPv6 address carries no zone.
    const asio::ip::address plain = ip.is_v6() ? asio::ip::address(asio::ip::address_v6(ip.to_v6().to_bytes())) : ip;
    // Skipped when the expanded address makes the locator too long to be valid.
    QResult<Locator> locator = Locator::create(WS_LOCATOR_PREFIX, to_string(SocketAddr{plain, bound.port}), metadata.as_str());
    if (locator) {
      out.push_back(std::move(*locator));
    }
  }
  return out;
}

asio::awaitable<QResult<void>> accept_task_ws(std::shared_ptr<tcp::acceptor> acceptor, task::CancellationToken token,
                                              NewLinkSender sender, std::chrono::milliseconds handshake_timeout,
                                              Sleeper sleep) {
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  QResult<SocketAddr> local_addr = SocketAddr::from(local);
  if (ec) {
    local_addr = std::unexpected(QError(ec.message()));
  }
  // Handshakes in flight; stopped with the listener.
  task::TaskController handshakes;
  const AcceptLoop loop{.kind = "TCP (WebSocket)",
                        .throttle = std::chrono::microseconds(WS_ACCEPT_THROTTLE_TIME),
                        .sleep = std::move(sleep)};
  AcceptOne accept_one = [acceptor, &sender, &handshakes, handshake_timeout]() -> asio::awaitable<QResult<void>> {
    auto [accept_ec, socket] = co_await acceptor->async_accept(connection_pool(), asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
      co_return std::unexpected(QError(accept_ec.message()));
    }
    QResult<std::pair<SocketAddr, SocketAddr>> ends = ends_of(socket);
    if (!ends) {
      QLOG(debug, "qurel::links::ws", "Can not accept TCP connection: {}", ends.error().message());
      co_return QResult<void>{};
    }
    QLOG(debug, "qurel::links::ws", "Accepted TCP (WebSocket) connection on {}: {}", ends->first, ends->second);
    handshakes.spawn_abortable_with_rt(
        runtime::QRuntime::Acc, server_handshake(std::move(socket), ends->first, ends->second, sender, handshake_timeout));
    co_return QResult<void>{};
  };
  QResult<void> result = co_await run_accept_loop(loop, std::move(local_addr), std::move(token), std::move(accept_one));
  co_await handshakes.terminate_all_async();
  co_return result;
}

LinkManagerUnicastWs::LinkManagerUnicastWs(NewLinkSender sender, std::chrono::milliseconds handshake_timeout)
    : sender_(std::move(sender)),
      handshake_timeout_(handshake_timeout),
      listeners_("TCP (WebSocket) ") {}

LinkManagerUnicastWs::~LinkManagerUnicastWs() = default;

asio::awaitable<QResult<LinkUnicast>> LinkManagerUnicastWs::new_link(EndPoint endpoint) {
  QResult<WsUrl> url = co_await get_ws_url(endpoint.address());
  if (!url) {
    co_return std::unexpected(std::move(url.error()));
  }
  WsStream ws(connection_pool());
  auto [connect_ec] =
      co_await ws.next_layer().async_connect(url->addr.tcp(), asio::as_tuple(asio::use_awaitable));
  if (connect_ec) {
    co_return std::unexpected(QERR("Can not create a new WebSocket link bound to {}: {}", url->text, connect_ec.message()));
  }
  auto [handshake_ec] = co_await ws.async_handshake(url->host, url->target, asio::as_tuple(asio::use_awaitable));
  if (handshake_ec) {
    co_return std::unexpected(
        QERR("Can not create a new WebSocket link bound to {}: {}", url->text, handshake_ec.message()));
  }
  QResult<std::pair<SocketAddr, SocketAddr>> ends = ends_of(ws.next_layer());
  if (!ends) {
    co_return std::unexpected(
        QERR("Can not create a new WebSocket link bound to {}: {}", url->text, ends.error().message()));
  }
  co_return LinkUnicast::single(
      std::make_shared<LinkUnicastWs>(std::move(ws), boost::beast::role_type::client, ends->first, ends->second,
                                      handshake_timeout_));
}

asio::awaitable<QResult<Locator>> LinkManagerUnicastWs::new_listener(EndPoint endpoint) {
  QResult<SocketAddr> addr = co_await get_ws_addr(endpoint.address());
  if (!addr) {
    co_return std::unexpected(std::move(addr.error()));
  }
  auto acceptor = std::make_shared<tcp::acceptor>(runtime::executor(runtime::QRuntime::Acc));
  QResult<SocketAddr> local = bind_listener(*acceptor, *addr);
  if (!local) {
    co_return std::unexpected(std::move(local.error()));
  }
  QResult<EndPoint> listened = EndPoint::create(endpoint.protocol(), to_string(*local), endpoint.metadata().as_str(),
                                                endpoint.config().as_str());
  if (!listened) {
    co_return std::unexpected(std::move(listened.error()));
  }
  Locator locator = listened->to_locator();
  const task::CancellationToken token;
  listeners_.add(*local, std::move(*listened), accept_task_ws(acceptor, token, sender_, handshake_timeout_), token);
  co_return locator;
}

asio::awaitable<QResult<void>> LinkManagerUnicastWs::del_listener(EndPoint endpoint) {
  QResult<SocketAddr> addr = co_await get_ws_addr(endpoint.address());
  if (!addr) {
    co_return std::unexpected(std::move(addr.error()));
  }
  QResult<void> removed = co_await listeners_.remove(*addr);
  if (!removed && removed.error().is<ListenerNotFound>()) {
    QLOG(trace, "qurel::links::ws", "{}", removed.error());
  }
  co_return removed;
}

asio::awaitable<std::vector<EndPoint>> LinkManagerUnicastWs::get_listeners() { co_return listeners_.endpoints(); }

asio::awaitable<std::vector<Locator>> LinkManagerUnicastWs::get_locators() {
  std::vector<Locator> out;
  std::optional<std::vector<asio::ip::address>> local;
  for (const auto& [address, endpoint] : listeners_.entries()) {
    if (address.ip.is_unspecified() && !local) {
      QResult<std::vector<asio::ip::address>> found = net::get_local_addresses(std::nullopt);
      if (!found) {
        QLOG(error, "qurel::links::ws", "Unable to get local addresses: {}", found.error().message());
        continue;
      }
      local = std::move(*found);
    }
    for (Locator& locator : ws_listener_locators(endpoint, address, local ? *local : std::vector<asio::ip::address>{})) {
      out.push_back(std::move(locator));
    }
  }
  co_return out;
}

}  // namespace qurel::links
