#include <qurel/links/interface_names.hpp>
#include <qurel/links/quic_common/quic_link_base.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include "log_target.hpp"

namespace qurel::links::quic {

QResult<QuicPeer> server_peer(const QuicLinkConnection& connected) {
  const QuicConn& conn = connected.connection.connection();
  QResult<std::optional<std::chrono::system_clock::time_point>> expiry = get_cert_chain_expiration(conn);
  if (!expiry) return std::unexpected(expiry.error());
  QUREL_ASSERT(expiry->has_value(), "server should have certificate chain");
  return QuicPeer{LinkAuthId::quic(get_cert_common_name(conn)),
                  connected.close_link_on_expiration ? *expiry : std::nullopt};
}

QResult<QuicPeer> client_peer(const QuicLinkConnection& accepted, std::string_view what) {
  const QuicConn& conn = accepted.connection.connection();
  QuicPeer peer{LinkAuthId::quic(get_cert_common_name(conn)), std::nullopt};
  if (!accepted.close_link_on_expiration) return peer;
  QResult<std::optional<std::chrono::system_clock::time_point>> expiry = get_cert_chain_expiration(conn);
  if (!expiry) return std::unexpected(expiry.error());
  if (!*expiry) {
    QLOG(warn, detail::kQuicLog, "Cannot monitor expiration for {} {} => {} : client does not have certificates", what,
         accepted.local, accepted.remote);
  }
  peer.watch_until = *expiry;
  return peer;
}

protocol::Locator quic_locator(std::string_view protocol, const SocketAddr& addr, std::string_view metadata) {
  QResult<protocol::Locator> locator = protocol::Locator::create(protocol, links::to_string(addr), metadata);
  QUREL_ASSERT(locator.has_value(), "a socket address always makes a locator");
  return std::move(*locator);
}

QuicLinkBase::QuicLinkBase(QuicConnection connection, SocketAddr src_addr, Locator src_locator, Locator dst_locator,
                           LinkAuthId auth_id)
    : connection_(std::move(connection)),
      src_addr_(src_addr),
      src_locator_(std::move(src_locator)),
      dst_locator_(std::move(dst_locator)),
      auth_id_(std::move(auth_id)) {}

QuicLinkBase::~QuicLinkBase() {
  // The watcher goes first: its task must not find a half-destroyed link.
  expiration_manager_.reset();
  connection_.close();
}

void QuicLinkBase::watch(std::chrono::system_clock::time_point expiration, ExpirationClock clock) {
  sync::MutexLock lock(watch_mutex_);
  QUREL_ASSERT(expiration_manager_ == nullptr, "a link is watched once");
  expiration_manager_ = std::make_unique<LinkCertExpirationManager>(
      weak_from_this(), src_addr_, connection_.connection().remote_addr(), "quic", expiration, std::move(clock));
}

std::vector<std::string> QuicLinkBase::get_interface_names() const { return get_ip_interface_names(src_addr_); }

std::string QuicLinkBase::to_string() const {
  return fmt::format("{} => {}", src_addr_, connection_.connection().remote_addr());
}

void QuicLinkBase::inherent_close() {
  QLOG(trace, detail::kQuicLog, "Closing QUIC link: {}", to_string());
  connection_.close();
}

asio::awaitable<QResult<void>> QuicLinkBase::close() {
  LinkCertExpirationManager* manager = watcher();
  if (manager == nullptr) {
    inherent_close();
    co_return QResult<void>{};
  }
  if (!manager->set_closing()) {
    // The expiry task closes: report its outcome, once; a later close has nothing to wait for.
    if (!expiry_joined_.exchange(true)) co_return co_await manager->wait_for_expiration_task();
    inherent_close();
    co_return QResult<void>{};
  }
  manager->cancel_expiration_task();
  inherent_close();
  if (!expiry_joined_.exchange(true)) (void)co_await manager->wait_for_expiration_task();
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> QuicLinkBase::expire() {
  LinkCertExpirationManager* manager = watcher();
  QUREL_ASSERT(manager != nullptr, "expiration_manager should be set");
  if (manager->set_closing()) inherent_close();
  co_return QResult<void>{};
}

}  // namespace qurel::links::quic
