#include <qurel/links/accept_loop.hpp>
#include <qurel/links/error_list.hpp>
#include <qurel/links/link_errors.hpp>
#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>
#include <qurel/links/tcp/link_unicast_tcp.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

namespace qurel::links {

namespace {

using asio::ip::tcp;

}  // namespace

asio::awaitable<QResult<LinkUnicast>> LinkManagerUnicastTcp::connect_first(const EndPoint& endpoint,
                                                                          const std::vector<SocketAddr>& addrs,
                                                                          const TcpLinkConfig& config) {
  std::vector<QError> errors;
  for (const SocketAddr& addr : addrs) {
    if (is_multicast(addr.ip)) {
      continue;
    }
    QResult<ConnectedTcp> connected = co_await config.socket.new_link(addr);
    if (connected) {
      auto link = std::make_shared<LinkUnicastTcp>(std::move(connected->socket), connected->local, connected->peer);
      co_return LinkUnicast::single(std::move(link));
    }
    errors.push_back(std::move(connected.error()));
  }
  if (errors.empty()) {
    errors.push_back(QError("No TCP unicast addresses available"));
  }
  co_return std::unexpected(QERR("Can not create a new TCP link bound to {}: {}", endpoint, error_list(errors)));
}

asio::awaitable<QResult<LinkUnicast>> LinkManagerUnicastTcp::new_link(EndPoint endpoint) {
  QResult<std::vector<SocketAddr>> addrs = co_await get_tcp_addrs(endpoint.address());
  if (!addrs) {
    co_return std::unexpected(addrs.error());
  }
  const protocol::Parameters config = endpoint.config();
  if (config.get("iface") && config.get("bind")) {
    co_return std::unexpected(
        QError("Using Config options `iface` and `bind` in conjunction is unsupported at this time iface \"bind\""));
  }
  QResult<TcpLinkConfig> link_config = co_await TcpLinkConfig::create(config);
  if (!link_config) {
    co_return std::unexpected(link_config.error());
  }
  co_return co_await connect_first(endpoint, *addrs, *link_config);
}

asio::awaitable<QResult<void>> accept_task_tcp(std::shared_ptr<tcp::acceptor> acceptor, task::CancellationToken token,
                                               NewLinkSender sender, Sleeper sleep) {
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  QResult<SocketAddr> local_addr = SocketAddr::from(local);
  if (ec) {
    local_addr = std::unexpected(QError(ec.message()));
  }
  const AcceptLoop loop{.kind = "TCP",
                        .throttle = std::chrono::microseconds(TCP_ACCEPT_THROTTLE_TIME),
                        .sleep = std::move(sleep)};
  AcceptOne accept_one = [acceptor, &sender]() -> asio::awaitable<QResult<void>> {
    auto [accept_ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
      co_return std::unexpected(QError(accept_ec.message()));
    }
    boost::system::error_code addr_ec;
    const tcp::endpoint local_end = socket.local_endpoint(addr_ec);
    tcp::endpoint peer_end;
    if (!addr_ec) {
      peer_end = socket.remote_endpoint(addr_ec);
    }
    if (addr_ec) {
      QLOG(debug, "qurel::links::tcp", "Can not accept TCP connection: {}", addr_ec.message());
      co_return QResult<void>{};
    }
    const SocketAddr local_addr = SocketAddr::from(local_end);
    const SocketAddr peer_addr = SocketAddr::from(peer_end);
    QLOG(debug, "qurel::links::tcp", "Accepted TCP connection on {}: {}", local_addr, peer_addr);
    sender.send_or_log(LinkUnicast::single(std::make_shared<LinkUnicastTcp>(std::move(socket), local_addr, peer_addr)));
    co_return QResult<void>{};
  };
  co_return co_await run_accept_loop(loop, std::move(local_addr), std::move(token), std::move(accept_one));
}

asio::awaitable<QResult<Locator>> LinkManagerUnicastTcp::new_listener(EndPoint endpoint) {
  QResult<std::vector<SocketAddr>> addrs = co_await get_tcp_addrs(endpoint.address());
  if (!addrs) {
    co_return std::unexpected(addrs.error());
  }
  QResult<TcpLinkConfig> link_config = co_await TcpLinkConfig::create(endpoint.config());
  if (!link_config) {
    co_return std::unexpected(link_config.error());
  }
  const asio::any_io_executor acceptor_pool = runtime::executor(runtime::QRuntime::Acc);
  std::vector<QError> errors;
  for (const SocketAddr& addr : *addrs) {
    if (is_multicast(addr.ip)) {
      continue;
    }
    QResult<ListeningTcp> listening = link_config->socket.new_listener(acceptor_pool, addr);
    if (!listening) {
      errors.push_back(std::move(listening.error()));
      continue;
    }
    QResult<EndPoint> listened = EndPoint::create(endpoint.protocol(), to_string(listening->local),
                                                  endpoint.metadata().as_str(), endpoint.config().as_str());
    if (!listened) {
      co_return std::unexpected(listened.error());
    }
    task::CancellationToken token = listeners_.token().child_token();
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(listening->acceptor));
    Locator locator = listened->to_locator();
    QResult<void> added = listeners_.add_listener(std::move(*listened), listening->local,
                                                  accept_task_tcp(acceptor, token, sender_), token);
    if (!added) {
      co_return std::unexpected(added.error());
    }
    co_return locator;
  }
  if (errors.empty()) {
    errors.push_back(QError("No TCP unicast addresses available"));
  }
  co_return std::unexpected(error_of_kind_if<AddressInUse>(
      any_of_kind<AddressInUse>(errors),
      fmt::format("Can not create a new TCP listener bound to {}: {}", endpoint, error_list(errors))));
}

asio::awaitable<QResult<void>> LinkManagerUnicastTcp::del_listener(EndPoint endpoint) {
  QResult<std::vector<SocketAddr>> addrs = co_await get_tcp_addrs(endpoint.address());
  if (!addrs) {
    co_return std::unexpected(addrs.error());
  }
  const auto deleted = co_await listeners_.del_first_of(std::move(*addrs));
  if (!deleted) {
    co_return std::unexpected(error_of_kind_if<ListenerNotFound>(
        all_of_kind<ListenerNotFound>(deleted.error()),
        fmt::format("Can not delete the TCP listener bound to {}: {}", endpoint, error_list(deleted.error()))));
  }
  co_return QResult<void>{};
}

asio::awaitable<std::vector<EndPoint>> LinkManagerUnicastTcp::get_listeners() { co_return listeners_.get_endpoints(); }

asio::awaitable<std::vector<Locator>> LinkManagerUnicastTcp::get_locators() { co_return listeners_.get_locators(); }

}  // namespace qurel::links
