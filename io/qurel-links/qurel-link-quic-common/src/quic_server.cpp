#include <qurel/links/link_errors.hpp>
#include <qurel/links/quic_common/quic_params.hpp>
#include <qurel/links/quic_common/quic_server.hpp>
#include <qurel/links/quic_common/quic_socket.hpp>
#include <qurel/links/quic_common/quic_tls.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/race.hpp>
#include <qurel/task/task_controller.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log_target.hpp"

namespace qurel::links::quic {

struct QuicAcceptor::Shared {
  QuicEndpoint endpoint;
  QuicAcceptorParams params;
  bool with_streams;
  bool close_link_on_expiration;
  QuicAcceptorCallback callback;
};

namespace {

// One accepted connection, from its setup to the hand-over of its links.
asio::awaitable<void> set_up_connection(std::shared_ptr<const QuicAcceptor::Shared> shared, QuicConn conn) {
  using namespace asio::experimental::awaitable_operators;
  const SocketAddr remote = conn.remote_addr();
  asio::steady_timer deadline(co_await asio::this_coro::executor, shared->params.setup_timeout);
  auto outcome = co_await (QuicAcceptor(shared).handle_accepted_connection(std::move(conn)) ||
                           deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    QLOG(warn, detail::kQuicLog, "Cannot accept QUIC connection from {}: not set up within {} ms, dropped", remote,
         shared->params.setup_timeout.count());
    co_return;
  }
  QResult<LinkUnicast>& link = std::get<0>(outcome);
  if (!link) {
    QLOG(error, detail::kQuicLog, "Cannot accept QUIC connection: {}", link.error().message());
    co_return;
  }
  shared->params.sender.send_or_log(std::move(*link));
}

}  // namespace

asio::awaitable<QResult<void>> QuicAcceptor::accept_task(QuicAcceptor acceptor) {
  std::shared_ptr<const Shared> shared = std::move(acceptor.shared_);
  const QuicAcceptorParams& params = shared->params;
  const AcceptLoop loop{.kind = "QUIC", .throttle = params.throttle, .sleep = params.sleep, .hint_separator = " "};
  // Setups in flight: each one watches the listener's token itself.
  task::TaskController setups;
  QuicEndpoint endpoint = shared->endpoint;
  AcceptOne accept_one = [&]() -> asio::awaitable<QResult<void>> {
    QResult<std::variant<QuicConn, CloseReason>> outcome = co_await endpoint.accept_outcome();
    if (!outcome) co_return std::unexpected(QError("Can not accept QUIC connections: acceptor closed"));
    if (outcome->index() == 1) co_return std::unexpected(QERR("QUIC acceptor failed: {}", std::get<1>(*outcome)));
    setups.spawn_with_rt(runtime::QRuntime::Acc,
                         task::race(params.token, set_up_connection(shared, std::get<0>(std::move(*outcome)))));
    co_return QResult<void>{};
  };
  QResult<void> result = co_await run_accept_loop(loop, endpoint.local_addr(), params.token, std::move(accept_one));
  co_await setups.terminate_all_async();
  // The listener's socket closes before its task ends: whoever waited for the task (a deleted
  // listener) may bind the port again. `params` is not used past this point.
  shared.reset();
  co_await endpoint.release();
  co_return result;
}

asio::awaitable<QResult<LinkUnicast>> QuicAcceptor::handle_accepted_connection(QuicConn connection) const {
  const std::shared_ptr<const Shared> shared = shared_;
  std::optional<QuicStreams> streams;
  if (shared->with_streams) {
    QResult<QuicStreams> accepted = co_await QuicStreams::accept(connection);
    if (!accepted) co_return std::unexpected(QERR("cannot initialize QUIC streams: {}", accepted.error().message()));
    streams.emplace(std::move(*accepted));
  }
  const SocketAddr at = connection.local_addr();
  if (at.ip.is_unspecified()) co_return std::unexpected(QError("empty local IP"));
  const SocketAddr local{at.ip, shared->endpoint.local_addr().port};
  const SocketAddr remote = connection.remote_addr();
  QResult<std::optional<std::string>> agreed = connection.negotiated_alpn();
  if (!agreed) co_return std::unexpected(agreed.error());
  // The engine fails a handshake that agreed on no name, or on one it did not offer.
  QUREL_ASSERT(agreed->has_value(), "Qurel ALPN should have been negotiated");
  const std::optional<AlpnModes> modes = modes_from_alpn(**agreed);
  QUREL_ASSERT(modes.has_value(), "the agreed application protocol is one of those offered");
  co_return shared->callback(AcceptedQuicConnection{local, remote, std::move(streams),
                                                    QuicConnection::create(std::move(connection)),
                                                    modes->mixed_reliability, shared->close_link_on_expiration});
}

asio::awaitable<QResult<QuicServer>> QuicServer::create(protocol::EndPoint endpoint, QuicAcceptorParams params,
                                                        bool with_streams, bool secure,
                                                        QuicAcceptorCallback callback) {
  const std::string address(endpoint.address());
  const protocol::Parameters metadata = endpoint.metadata().into_owned();
  const protocol::Parameters config = endpoint.config().into_owned();

  QResult<SocketAddr> addr = co_await get_quic_addr(address);
  if (!addr) co_return std::unexpected(addr.error());
  QResult<std::string> host = get_quic_host(address);
  if (!host) co_return std::unexpected(host.error());
  QResult<TlsServerConfig> tls = co_await TlsServerConfig::create(config, secure);
  if (!tls) {
    co_return std::unexpected(QERR("Cannot create a new QUIC listener on {}: {}", *addr, tls.error().message()));
  }

  ServerRole role{*tls, {std::string(kAlpnHq29)}, EngineSettings{}};
  if (with_streams) {
    QResult<MultiStreamConfig> ms = MultiStreamConfig::create(metadata);
    if (!ms) co_return std::unexpected(ms.error());
    QResult<MixedRelConfig> mr = MixedRelConfig::create(metadata);
    if (!mr) co_return std::unexpected(mr.error());
    role.alpn = compute_alpn_protocols(*ms, *mr);
    role.settings.max_bidi_streams = 1;
    role.settings.max_uni_streams = ms->mode != StreamMode::Off ? 7 : 0;
  }
  QResult<QuicMtuConfig> mtu = QuicMtuConfig::try_from(config);
  if (!mtu) co_return std::unexpected(mtu.error());
  role.settings = QuicTransportConfigurator::configure_mtu(role.settings, *mtu);

  QResult<QuicSocketConfig> socket_config = co_await QuicSocketConfig::create(config);
  if (!socket_config) co_return std::unexpected(socket_config.error());
  const auto listener_failure = [&](const QError& e) {
    return error_of_kind_if<AddressInUse>(e.is<AddressInUse>(),
                                          fmt::format("Can not create a new QUIC listener on {}: {}", *addr, e.message()));
  };
  // "bind" was only checked: a listener binds its own address.
  QResult<asio::ip::udp::socket> socket = socket_config->bind_socket(*addr);
  if (!socket) co_return std::unexpected(listener_failure(socket.error()));
  QResult<QuicEndpoint> quic = QuicEndpoint::create(std::move(*socket), std::move(role));
  if (!quic) co_return std::unexpected(listener_failure(quic.error()));
  const SocketAddr local = quic->local_addr();

  QResult<protocol::EndPoint> listened =
      protocol::EndPoint::create(endpoint.protocol(), fmt::format("{}:{}", *host, local.port), metadata.as_str(), "");
  if (!listened) co_return std::unexpected(listened.error());
  auto shared = std::make_shared<const QuicAcceptor::Shared>(QuicAcceptor::Shared{
      std::move(*quic), std::move(params), with_streams, tls->close_link_on_expiration, std::move(callback)});
  co_return QuicServer{listened->to_locator(), QuicAcceptor(std::move(shared)), local};
}

asio::awaitable<QResult<protocol::Locator>> add_quic_listener(ListenersUnicastIP& table, NewLinkSender sender,
                                                              protocol::EndPoint endpoint, bool with_streams,
                                                              bool secure, std::chrono::microseconds throttle,
                                                              QuicAcceptorCallback callback) {
  task::CancellationToken token = table.token().child_token();
  // No temporary inside the co_await: g++ 12 destroys such temporaries twice.
  QuicAcceptorParams params{.token = token, .sender = std::move(sender), .throttle = throttle};
  QResult<QuicServer> server =
      co_await QuicServer::create(endpoint, std::move(params), with_streams, secure, std::move(callback));
  if (!server) co_return std::unexpected(server.error());
  QResult<protocol::EndPoint> listened =
      protocol::EndPoint::create(server->locator.protocol(), server->locator.address(),
                                 server->locator.metadata().as_str(), endpoint.config().as_str());
  if (!listened) co_return std::unexpected(listened.error());
  QResult<void> added = table.add_listener(std::move(*listened), server->local,
                                           QuicAcceptor::accept_task(std::move(server->acceptor)), std::move(token));
  if (!added) co_return std::unexpected(added.error());
  co_return std::move(server->locator);
}

asio::awaitable<QResult<void>> del_quic_listener(ListenersUnicastIP& table, const protocol::EndPoint& endpoint) {
  QResult<SocketAddr> addr = co_await get_quic_addr(endpoint.address());
  if (!addr) co_return std::unexpected(addr.error());
  co_return co_await table.del_listener(*addr);
}

}  // namespace qurel::links::quic
