#include <qurel/links/link_errors.hpp>
#include <qurel/links/tls/link_manager_unicast_tls.hpp>
#include <qurel/links/tls/link_unicast_tls.hpp>
#include <qurel/links/tls/tls_auth_id.hpp>
#include <qurel/links/tls/tls_certs.hpp>
#include <qurel/links/tls/tls_config.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace qurel::links {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// One finished server handshake. A failed one keeps its stream until its failure was logged,
// so the connection closes after that.
struct Handshaken {
  std::unique_ptr<TlsStream> stream;
  SocketAddr peer;
  std::optional<QError> error;
};

// Outcomes in finishing order; a full or closed channel drops the connection.
using OutcomeChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Handshaken>)>;
constexpr std::size_t kOutcomeCapacity = 1024;

// A failed handshake's error; when a certificate was refused, OpenSSL's reason follows.
std::string handshake_error(TlsStream& stream, const boost::system::error_code& ec) {
  const long verified = SSL_get_verify_result(stream.native_handle());
  if (verified == X509_V_OK) {
    return ec.message();
  }
  return fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verified));
}

// The deadline's shared state: both the handshake and the timer run on the stream's strand.
struct Deadline {
  TlsStream* stream;
  bool done = false;
  bool timed_out = false;
};

// Runs on the stream's strand: the handshake, cut off at the deadline by cancelling its
// waits.
asio::awaitable<void> handshake_one(std::shared_ptr<OutcomeChannel> outcomes, std::unique_ptr<TlsStream> stream,
                                    SocketAddr peer, std::chrono::milliseconds timeout) {
  auto deadline = std::make_shared<Deadline>(Deadline{stream.get()});
  asio::steady_timer timer(stream->get_executor(), timeout);
  timer.async_wait([deadline](boost::system::error_code ec) {
    if (!ec && !deadline->done) {
      deadline->timed_out = true;
      deadline->stream->cancel();
    }
  });
  const boost::system::error_code ec = co_await stream->handshake(asio::ssl::stream_base::server);
  deadline->done = true;
  timer.cancel();
  std::optional<QError> error;
  if (deadline->timed_out) {
    error = QError("Timeout during TLS handshake");
  } else if (ec) {
    error = QError(handshake_error(*stream, ec));
  }
  auto outcome = std::make_shared<Handshaken>(Handshaken{std::move(stream), std::move(peer), std::move(error)});
  (void)outcomes->try_send(boost::system::error_code{}, std::move(outcome));
}

// Accepts connections and starts a handshake for each until `token` is cancelled. An accept
// failure is an outcome too, followed by the throttle pause.
asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor, TlsAcceptConfig config,
                                         std::shared_ptr<OutcomeChannel> outcomes, task::CancellationToken token,
                                         Sleeper sleep) {
  for (;;) {
    tcp::endpoint peer;
    auto accepted = co_await (token.cancelled() || acceptor->async_accept(peer, asio::as_tuple(asio::use_awaitable)));
    if (accepted.index() == 0) {
      co_return;
    }
    auto [ec, socket] = std::move(std::get<1>(accepted));
    if (ec) {
      (void)outcomes->try_send(boost::system::error_code{},
                               std::make_shared<Handshaken>(Handshaken{nullptr, {}, QError(ec.message())}));
      co_await (token.cancelled() || sleep(std::chrono::microseconds(TLS_ACCEPT_THROTTLE_TIME)));
      continue;
    }
    QResult<std::unique_ptr<TlsStream>> made = make_tls_stream(std::move(socket), *config.server_config);
    if (!made) {
      (void)outcomes->try_send(boost::system::error_code{},
                               std::make_shared<Handshaken>(Handshaken{nullptr, {}, std::move(made.error())}));
      continue;
    }
    std::unique_ptr<TlsStream> stream = std::move(*made);
    const asio::any_io_executor strand = stream->get_executor();
    asio::co_spawn(strand, handshake_one(outcomes, std::move(stream), SocketAddr::from(peer), config.handshake_timeout),
                   [](std::exception_ptr failure) {
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         QLOG(error, "qurel::links::tls", "TLS handshake task failed: {}", e.what());
                       }
                     }
                   });
  }
}

// Turns one successful handshake into a link and hands it over; a failed check drops it.
void hand_over(Handshaken& done, const TlsAcceptConfig& config, const NewLinkSender& sender) {
  boost::system::error_code ec;
  const tcp::endpoint local_end = done.stream->local_endpoint(ec);
  if (ec) {
    QLOG(debug, "qurel::links::tls", "Can not accept TLS connection: {}", ec.message());
    return;
  }
  const SocketAddr local = SocketAddr::from(local_end);
  const SSL* ssl = done.stream->native_handle();
  QResult<std::optional<std::string>> name = get_client_cert_common_name(ssl);
  if (!name) {
    QLOG(warn, "qurel::links::tls", "Error getting client cert common name: {}", name.error().message());
    return;
  }
  std::optional<std::chrono::system_clock::time_point> expiration;
  if (config.close_link_on_expiration) {
    QResult<std::optional<std::chrono::system_clock::time_point>> expiry =
        get_cert_chain_expiration(peer_cert_chain(ssl));
    if (!expiry) {
      QLOG(warn, "qurel::links::tls", "Error getting client cert expiration: {}", expiry.error().message());
      return;
    }
    if (!*expiry) {
      QLOG(warn, "qurel::links::tls",
           "Cannot monitor expiration for TLS link {} => {}: client does not have certificates", local, done.peer);
    }
    expiration = *expiry;
  }
  const TlsAuthId auth{*name};
  QLOG(debug, "qurel::links::tls", "Accepted TLS connection on {}: {}. {}.", local, done.peer, auth);
  auto link = LinkUnicastTls::create(std::move(done.stream), local, done.peer, auth.to_link_auth_id(), expiration);
  sender.send_or_log(LinkUnicast::single(std::move(link)));
}

}  // namespace

asio::awaitable<QResult<void>> accept_task_tls(std::shared_ptr<tcp::acceptor> acceptor, TlsAcceptConfig config,
                                               task::CancellationToken token, NewLinkSender sender, Sleeper sleep) {
  boost::system::error_code ec;
  const tcp::endpoint local_end = acceptor->local_endpoint(ec);
  QResult<SocketAddr> local = SocketAddr::from(local_end);
  if (ec) {
    local = std::unexpected(QError(ec.message()));
  }
  const AcceptLoop loop{.kind = "TLS", .throttle = std::chrono::microseconds(TLS_ACCEPT_THROTTLE_TIME), .sleep = sleep};
  if (!local) {
    co_return co_await run_accept_loop(loop, std::move(local), std::move(token), nullptr);
  }
  auto outcomes = std::make_shared<OutcomeChannel>(co_await asio::this_coro::executor, kOutcomeCapacity);
  // The failed outcome last reported: its connection closes once the failure was logged.
  std::shared_ptr<Handshaken> reported;
  AcceptOne next_outcome = [&]() -> asio::awaitable<QResult<void>> {
    reported.reset();
    auto [receive_ec, outcome] = co_await outcomes->async_receive(asio::as_tuple(asio::use_awaitable));
    if (receive_ec) {
      co_return std::unexpected(QError(receive_ec.message()));
    }
    if (outcome->error) {
      reported = outcome;
      co_return std::unexpected(*outcome->error);
    }
    hand_over(*outcome, config, sender);
    co_return QResult<void>{};
  };
  QResult<void> result = co_await (accept_connections(acceptor, config, outcomes, token, sleep) &&
                                   run_accept_loop(loop, std::move(local), token, next_outcome));
  // Handshakes still running find the channel closed and drop their connections.
  outcomes->close();
  co_return result;
}

asio::awaitable<QResult<LinkUnicast>> LinkManagerUnicastTls::new_link(EndPoint endpoint) {
  const std::string_view address = endpoint.address();
  const protocol::Parameters config = endpoint.config();
  QResult<TlsServerName> server_name = get_tls_server_name(address);
  if (!server_name) {
    co_return std::unexpected(server_name.error());
  }
  QResult<SocketAddr> addr = co_await get_tls_addr(address);
  if (!addr) {
    co_return std::unexpected(addr.error());
  }
  if (config.get("iface") && config.get("bind")) {
    co_return std::unexpected(
        QError("Using Config options `iface` and `bind` in conjunction is unsupported at this time iface \"bind\""));
  }
  QResult<TlsClientConfig> client = co_await TlsClientConfig::create(config);
  if (!client) {
    // The endpoint in its redacted form: its config may hold a private key.
    co_return std::unexpected(QERR("Can not create a new TLS link to {}: {}", endpoint, client.error().message()));
  }
  QResult<ConnectedTcp> connected = co_await client->tcp_socket_config.new_link(*addr);
  if (!connected) {
    co_return std::unexpected(
        QERR("Can not create a new TLS link bound to {}: {}", *server_name, connected.error().message()));
  }
  QResult<std::unique_ptr<TlsStream>> made = make_tls_stream(std::move(connected->socket), *client->client_config);
  if (!made) {
    co_return std::unexpected(
        QERR("Can not create a new TLS link bound to {}: {}", *server_name, made.error().message()));
  }
  std::unique_ptr<TlsStream> stream = std::move(*made);
  if (QResult<void> prepared = client->prepare(stream->native_handle(), *server_name); !prepared) {
    co_return std::unexpected(
        QERR("Can not create a new TLS link bound to {}: {}", *server_name, prepared.error().message()));
  }
  const boost::system::error_code ec = co_await tls_handshake(*stream, asio::ssl::stream_base::client);
  if (ec) {
    co_return std::unexpected(
        QERR("Can not create a new TLS link bound to {}: {}", *server_name, handshake_error(*stream, ec)));
  }
  const SSL* ssl = stream->native_handle();
  QResult<std::optional<std::string>> name = get_client_cert_common_name(ssl);
  if (!name) {
    co_return std::unexpected(name.error());
  }
  QResult<std::optional<std::chrono::system_clock::time_point>> expiry =
      get_cert_chain_expiration(peer_cert_chain(ssl));
  if (!expiry) {
    co_return std::unexpected(expiry.error());
  }
  QUREL_ASSERT(expiry->has_value(), "server should have certificate chain");
  auto link = LinkUnicastTls::create(std::move(stream), connected->local, connected->peer, LinkAuthId::tls(*name),
                                     client->tls_close_link_on_expiration ? *expiry : std::nullopt, clock_);
  co_return LinkUnicast::single(std::move(link));
}

asio::awaitable<QResult<Locator>> LinkManagerUnicastTls::new_listener(EndPoint endpoint) {
  const std::string_view address = endpoint.address();
  QResult<SocketAddr> addr = co_await get_tls_addr(address);
  if (!addr) {
    co_return std::unexpected(addr.error());
  }
  QResult<std::string> host = get_tls_host(address);
  if (!host) {
    co_return std::unexpected(host.error());
  }
  QResult<TlsServerConfig> server = co_await TlsServerConfig::create(endpoint.config());
  if (!server) {
    co_return std::unexpected(QERR("Cannot create a new TLS listener on {}. {}", *addr, server.error().message()));
  }
  QResult<ListeningTcp> listening =
      server->tcp_socket_config.new_listener(runtime::executor(runtime::QRuntime::Acc), *addr);
  if (!listening) {
    co_return std::unexpected(
        error_of_kind_if<AddressInUse>(listening.error().is<AddressInUse>(),
                                       fmt::format("Can not create a new TLS listener on {}: {}", *addr,
                                                   listening.error().message())));
  }
  QResult<EndPoint> listened = EndPoint::create(endpoint.protocol(), fmt::format("{}:{}", *host, listening->local.port),
                                                endpoint.metadata().as_str(), endpoint.config().as_str());
  if (!listened) {
    co_return std::unexpected(listened.error());
  }
  task::CancellationToken token = listeners_.token().child_token();
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listening->acceptor));
  Locator locator = listened->to_locator();
  TlsAcceptConfig accept{.server_config = server->server_config,
                         .handshake_timeout = server->tls_handshake_timeout,
                         .close_link_on_expiration = server->tls_close_link_on_expiration};
  QResult<void> added = listeners_.add_listener(std::move(*listened), listening->local,
                                                accept_task_tls(acceptor, std::move(accept), token, sender_), token);
  if (!added) {
    co_return std::unexpected(added.error());
  }
  co_return locator;
}

asio::awaitable<QResult<void>> LinkManagerUnicastTls::del_listener(EndPoint endpoint) {
  QResult<SocketAddr> addr = co_await get_tls_addr(endpoint.address());
  if (!addr) {
    co_return std::unexpected(addr.error());
  }
  co_return co_await listeners_.del_listener(*addr);
}

asio::awaitable<std::vector<EndPoint>> LinkManagerUnicastTls::get_listeners() { co_return listeners_.get_endpoints(); }

asio::awaitable<std::vector<Locator>> LinkManagerUnicastTls::get_locators() { co_return listeners_.get_locators(); }

}  // namespace qurel::links
