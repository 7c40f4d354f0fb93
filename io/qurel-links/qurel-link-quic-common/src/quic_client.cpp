#include <qurel/links/quic_common/quic_client.hpp>
#include <qurel/links/quic_common/quic_params.hpp>
#include <qurel/links/quic_common/quic_socket.hpp>
#include <qurel/links/quic_common/quic_tls.hpp>
#include <qurel/links/tls/tls_addr.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>

#include "engine/engine.hpp"
#include "log_target.hpp"

namespace qurel::links::quic {

namespace {

SocketAddr unspecified_like(const SocketAddr& dst) {
  return SocketAddr{dst.is_ipv6() ? asio::ip::address(asio::ip::address_v6::any())
                                  : asio::ip::address(asio::ip::address_v4::any()),
                    0};
}

}  // namespace

asio::awaitable<QResult<QuicClient>> QuicClient::create(protocol::EndPoint endpoint, bool stream_mode, bool secure) {
  const std::string address(endpoint.address());
  const protocol::Parameters metadata = endpoint.metadata().into_owned();
  const protocol::Parameters config = endpoint.config().into_owned();

  QResult<std::string> host = get_quic_host(address);
  if (!host) co_return std::unexpected(host.error());
  QResult<SocketAddr> dst = co_await get_quic_addr(address);
  if (!dst) co_return std::unexpected(dst.error());

  QResult<TlsClientConfig> tls = co_await TlsClientConfig::create(config, secure);
  if (!tls) co_return std::unexpected(QERR("Cannot create a new QUIC client on {}: {}", *dst, tls.error().message()));

  // A datagram client offers "hq-29" alone and never reads the stream modes.
  std::vector<std::string> alpn{std::string(kAlpnHq29)};
  StreamMode multistream = StreamMode::Off;
  if (stream_mode) {
    QResult<MultiStreamConfig> ms = MultiStreamConfig::create(metadata);
    if (!ms) co_return std::unexpected(ms.error());
    QResult<MixedRelConfig> mr = MixedRelConfig::create(metadata);
    if (!mr) co_return std::unexpected(mr.error());
    multistream = ms->mode;
    alpn = compute_alpn_protocols(*ms, *mr);
  }

  QResult<QuicSocketConfig> socket_config = co_await QuicSocketConfig::create(config);
  if (!socket_config) co_return std::unexpected(socket_config.error());
  const auto bound_failure = [&](const QError& e) {
    return QERR("Can not create a new QUIC link bound to {}: {}", *host, e.message());
  };
  QResult<asio::ip::udp::socket> socket =
      socket_config->bind_socket(socket_config->bind ? *socket_config->bind : unspecified_like(*dst));
  if (!socket) co_return std::unexpected(bound_failure(socket.error()));
  boost::system::error_code ec;
  const asio::ip::udp::endpoint local_end = socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(QERR("Can not get QUIC local_addr bound to {}: {}", *host, ec.message()));
  const SocketAddr local = SocketAddr::from(local_end);
  // Refused settings are reported before the endpoint starts: its socket would only close
  // once its receive task has ended, on another thread, after this failure was returned.
  QResult<QuicMtuConfig> mtu = QuicMtuConfig::try_from(config);
  if (!mtu) co_return std::unexpected(mtu.error());
  QResult<CwndCapConfig> cap = CwndCapConfig::create(metadata);
  if (!cap) co_return std::unexpected(cap.error());
  QResult<std::shared_ptr<detail::EndpointCore>> core = detail::EndpointCore::create(std::move(*socket), std::nullopt);
  if (!core) co_return std::unexpected(bound_failure(core.error()));
  // Held only while connecting: the connection keeps the endpoint alive afterwards.
  const detail::EndpointUser user(*core);

  EngineSettings settings;
  settings.max_bidi_streams = stream_mode ? 1 : 0;
  settings.max_uni_streams = multistream != StreamMode::Off ? 7 : 0;
  settings = QuicTransportConfigurator::configure_mtu(settings, *mtu);
  settings.congestion = CongestionAlgo::Bbr;
  if (cap->cap_bytes) {
    QLOG(info, detail::kQuicLog, "[quic] BBR cwnd clamped at {} KiB (cwnd_cap_kbps param)", *cap->cap_bytes / 1024);
    settings.cwnd_cap = cap->cap_bytes;
  }

  std::shared_ptr<detail::Connection> conn = detail::Connection::new_client(*core, std::move(alpn), settings);
  QResult<TlsServerName> name = get_tls_server_name(*host + ":0");
  if (!name) {
    co_return std::unexpected(
        QERR("Can not get connect quick endpoint : {} : {} : {}", *dst, *host, name.error().message()));
  }
  if (QResult<void> prepared = conn->prepare_client_tls(*tls, *name); !prepared) {
    co_return std::unexpected(QERR("Can not get QUIC config {}: {}", *host, prepared.error().message()));
  }
  if (QResult<void> started = conn->start_client(*dst); !started) {
    co_return std::unexpected(
        QERR("Can not get connect quick endpoint : {} : {} : {}", *dst, *host, started.error().message()));
  }
  // From here the handle closes the connection when the connect fails or is abandoned.
  QuicConn quic(std::make_shared<detail::ConnHandle>(conn));
  QResult<void> established = co_await conn->established();
  if (!established) co_return std::unexpected(bound_failure(established.error()));

  std::optional<QuicStreams> streams;
  if (stream_mode) {
    QResult<std::int64_t> bidi = quic.open_bidi_stream(0);
    if (!bidi) {
      co_return std::unexpected(QERR("Can not open QUIC bi-directional channel: {}", bidi.error().message()));
    }
    QResult<QuicStreams> created = QuicStreams::create(quic, *bidi);
    if (!created) {
      co_return std::unexpected(QERR("Cannot initialize QUIC streams {}: {}", *host, created.error().message()));
    }
    streams.emplace(std::move(*created));
  }

  QResult<std::optional<std::string>> agreed = quic.negotiated_alpn();
  if (!agreed) co_return std::unexpected(agreed.error());
  // The engine fails a handshake that agreed on no name, or on one it did not offer.
  QUREL_ASSERT(agreed->has_value(), "Qurel ALPN should have been negotiated");
  const std::optional<AlpnModes> modes = modes_from_alpn(**agreed);
  QUREL_ASSERT(modes.has_value(), "the agreed application protocol is one of those offered");

  co_return QuicClient{{local, *dst, std::move(streams), QuicConnection::create(std::move(quic)),
                        modes->mixed_reliability, tls->close_link_on_expiration}};
}

}  // namespace qurel::links::quic
