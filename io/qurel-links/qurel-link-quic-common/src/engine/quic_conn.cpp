#include <qurel/links/quic_common/quic_conn.hpp>
#include <qurel/links/quic_common/quic_endpoint.hpp>
#include <qurel/links/quic_common/quic_tls.hpp>
#include <qurel/links/tls/tls_addr.hpp>
#include <qurel/links/tls/tls_certs.hpp>

#include "engine/engine.hpp"

namespace qurel::links::quic {

detail::Connection& QuicConn::engine() const { return handle_->conn(); }
std::uint64_t QuicConn::id() const { return engine().id(); }
bool QuicConn::is_server() const { return engine().is_server(); }
SocketAddr QuicConn::local_addr() const { return engine().local_addr(); }
SocketAddr QuicConn::remote_addr() const { return engine().remote_addr(); }
QResult<std::optional<std::string>> QuicConn::negotiated_alpn() const { return engine().negotiated_alpn(); }
std::optional<std::vector<std::vector<std::uint8_t>>> QuicConn::peer_certificates() const {
  return engine().peer_certificates();
}
std::optional<CloseReason> QuicConn::close_reason() const { return engine().close_reason(); }
bool QuicConn::close(std::uint64_t code, std::span<const std::uint8_t> reason) { return engine().close(code, reason); }
ConnCounters QuicConn::counters() const { return engine().counters(); }
PathStats QuicConn::path_stats() const { return engine().path_stats(); }
QResult<std::int64_t> QuicConn::open_bidi_stream(int urgency) { return engine().open_stream(true, urgency); }
QResult<std::int64_t> QuicConn::open_uni_stream(int urgency) { return engine().open_stream(false, urgency); }
asio::awaitable<QResult<std::int64_t>> QuicConn::accept_bidi_stream() { return engine().accept_stream(true); }
asio::awaitable<QResult<std::int64_t>> QuicConn::accept_uni_stream() { return engine().accept_stream(false); }
asio::awaitable<QResult<std::size_t>> QuicConn::stream_read(std::int64_t stream, std::span<std::uint8_t> buffer) {
  return engine().stream_read(stream, buffer);
}
asio::awaitable<QResult<std::size_t>> QuicConn::stream_write(std::int64_t stream,
                                                             std::span<const std::uint8_t> buffer) {
  return engine().stream_write(stream, buffer);
}
QResult<std::size_t> QuicConn::stream_try_write(std::int64_t stream,
                                                std::span<const std::span<const std::uint8_t>> buffers) {
  return engine().stream_try_write(stream, buffers);
}
QResult<void> QuicConn::stream_finish(std::int64_t stream) { return engine().stream_finish(stream); }
void QuicConn::stream_stop(std::int64_t stream, std::uint64_t code) { engine().stream_stop(stream, code); }
std::size_t QuicConn::max_datagram_size() const { return engine().max_datagram_size(); }
std::size_t QuicConn::datagram_send_space() const { return engine().datagram_send_space(); }
QResult<void> QuicConn::send_datagram(std::span<const std::uint8_t> datagram) {
  return engine().send_datagram(datagram);
}
asio::awaitable<QResult<std::size_t>> QuicConn::read_datagram(std::span<std::uint8_t> buffer) {
  return engine().read_datagram(buffer);
}

std::optional<std::string> get_cert_common_name(const QuicConn& conn) {
  const auto chain = conn.peer_certificates();
  return chain ? common_name_of_chain(*chain) : std::nullopt;
}

QResult<std::optional<std::chrono::system_clock::time_point>> get_cert_chain_expiration(const QuicConn& conn) {
  return links::get_cert_chain_expiration(conn.peer_certificates());
}

QResult<QuicEndpoint> QuicEndpoint::create(asio::ip::udp::socket socket, std::optional<ServerRole> server) {
  std::shared_ptr<detail::EndpointCore> core = QTRY(detail::EndpointCore::create(std::move(socket), std::move(server)));
  return QuicEndpoint(std::make_shared<detail::EndpointUser>(std::move(core)));
}

QResult<QuicEndpoint> QuicEndpoint::bind(const SocketAddr& local, std::optional<ServerRole> server) {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  boost::system::error_code ec;
  socket.open(local.udp().protocol(), ec);
  if (!ec) socket.bind(local.udp(), ec);
  if (ec) return std::unexpected(sys_error(fmt::format("bind {}", local), ec));
  return create(std::move(socket), std::move(server));
}

SocketAddr QuicEndpoint::local_addr() const { return user_->core()->local_addr(); }

asio::awaitable<QResult<QuicConn>> QuicEndpoint::connect(SocketAddr remote, std::string server_name,
                                                         TlsClientConfig tls, std::vector<std::string> alpn,
                                                         EngineSettings settings) {
  QResult<TlsServerName> name = get_tls_server_name(server_name + ":0");
  if (!name) co_return std::unexpected(name.error());
  QResult<std::shared_ptr<detail::Connection>> conn =
      detail::Connection::create_client(user_->core(), remote, *name, tls, std::move(alpn), settings);
  if (!conn) co_return std::unexpected(conn.error());
  // From here the handle closes the connection if the handshake fails or is abandoned.
  auto handle = std::make_shared<detail::ConnHandle>(*conn);
  QResult<void> done = co_await (*conn)->established();
  if (!done) co_return std::unexpected(done.error());
  co_return QuicConn(std::move(handle));
}

asio::awaitable<QResult<QuicConn>> QuicEndpoint::accept() {
  auto outcome = co_await user_->core()->accept(false);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return QuicConn(std::make_shared<detail::ConnHandle>(std::get<0>(std::move(*outcome))));
}

asio::awaitable<QResult<std::variant<QuicConn, CloseReason>>> QuicEndpoint::accept_outcome() {
  auto outcome = co_await user_->core()->accept(true);
  if (!outcome) co_return std::unexpected(outcome.error());
  if (outcome->index() == 1) co_return std::get<1>(std::move(*outcome));
  co_return QuicConn(std::make_shared<detail::ConnHandle>(std::get<0>(std::move(*outcome))));
}

void QuicEndpoint::close() { user_->core()->close_accept(); }

asio::awaitable<void> QuicEndpoint::release() {
  if (!user_) co_return;
  const std::shared_ptr<detail::EndpointCore> core = user_->core();
  user_.reset();
  co_await core->wait_stopped();
}

}  // namespace qurel::links::quic

auto fmt::formatter<qurel::links::quic::CloseReason>::format(const qurel::links::quic::CloseReason& reason,
                                                              fmt::format_context& ctx) const
    -> fmt::format_context::iterator {
  using Kind = qurel::links::quic::CloseReason::Kind;
  std::string text;
  switch (reason.kind) {
    case Kind::LocalClose:
      text = fmt::format("closed locally with code {}", reason.code);
      break;
    case Kind::PeerClose:
      text = fmt::format("closed by the peer with {} code {}{}", reason.application ? "application" : "transport",
                         reason.code, reason.reason.empty() ? "" : ": " + fmt::format("{:?}", reason.reason));
      break;
    case Kind::IdleTimeout:
      text = "idle timeout";
      break;
    case Kind::HandshakeFailure:
      text = fmt::format("handshake failed: {}", reason.reason);
      break;
    case Kind::Error:
      text = fmt::format("connection error: {}", reason.reason);
      break;
  }
  return fmt::formatter<std::string_view>::format(text, ctx);
}
