// QuicLinkBase: what every link over a QUIC connection shares (the QUIC stream link, the QUIC
// datagram link): its ends, its peer's identity, its connection and the certificate-expiry
// watcher. Closing, by close(), by the expiry or by releasing the link, closes the
// connection once (application code 0) and with it every other link on it (a mixed-
// reliability pair). The connection is not finished first: bytes not yet acknowledged are
// lost, as the peer's close does.
// Thread safety: every member may be called from any thread; the kinds' data operations
// follow their own rules.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/links/link_cert_expiration.hpp>
#include <qurel/links/link_unicast_trait.hpp>
#include <qurel/links/quic_common/quic_connection.hpp>
#include <qurel/links/quic_common/quic_link_connection.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::links::quic {

// The peer's identity as a link reports it, and when its certificate chain expires.
struct QuicPeer {
  LinkAuthId auth_id;
  // Set only when the link is to be closed at the expiry and the expiry is known.
  std::optional<std::chrono::system_clock::time_point> watch_until;
};

// The connecting side: the server's common name, and its chain's expiry, always read (a
// completed handshake always has one), kept when `close_link_on_expiration`. Error: the
// chain's parse error.
QResult<QuicPeer> server_peer(const QuicLinkConnection& connected);
// The listening side: the client's common name, and its chain's expiry only with
// `close_link_on_expiration`; a client without certificates is warned about as "Cannot
// monitor expiration for {what} {local} => {remote} : client does not have certificates"
// (`what`: "QUIC link", "unreliable QUIC link") and watched not at all. Error: the chain's
// parse error.
QResult<QuicPeer> client_peer(const QuicLinkConnection& accepted, std::string_view what);

// The locator of `protocol` at `addr`, with `metadata`.
protocol::Locator quic_locator(std::string_view protocol, const SocketAddr& addr, std::string_view metadata = "");

class QuicLinkBase : public LinkUnicastTrait,
                     public LinkWithCertExpiration,
                     public std::enable_shared_from_this<QuicLinkBase> {
 public:
  // Closes the connection (once: nothing when it was closed before).
  ~QuicLinkBase() override;

  const Locator& get_src() const override { return src_locator_; }
  const Locator& get_dst() const override { return dst_locator_; }
  std::vector<std::string> get_interface_names() const override;
  const LinkAuthId& get_auth_id() const override { return auth_id_; }

  // Traces "Closing QUIC link: {}" and closes the connection; never fails. A watched link
  // runs this once, whether close() or the expiry comes first: a close() that comes second
  // returns the expiry's result, a later one closes again (a no-op) without waiting.
  asio::awaitable<QResult<void>> close() override;
  // Called by the expiry task; success at once when a close() is under way.
  asio::awaitable<QResult<void>> expire() override;

  // "{local} => {remote}", the remote as the connection sees it now.
  std::string to_string() const override;
  const QuicConnection& connection() const { return connection_; }
  QuicConnection& connection() { return connection_; }
  bool is_watched() const { return watcher() != nullptr; }

  // Starts the expiry watcher ("quic"); call once, right after the link is shared.
  void watch(std::chrono::system_clock::time_point expiration, ExpirationClock clock = system_expiration_clock());

 protected:
  QuicLinkBase(QuicConnection connection, SocketAddr src_addr, Locator src_locator, Locator dst_locator,
               LinkAuthId auth_id);

 private:
  void inherent_close();

  // The expiry watcher, or null when the link is not watched.
  LinkCertExpirationManager* watcher() const {
    sync::MutexLock lock(watch_mutex_);
    return expiration_manager_.get();
  }

  // Constant after construction.
  QuicConnection connection_;
  const SocketAddr src_addr_;
  const Locator src_locator_;
  const Locator dst_locator_;
  const LinkAuthId auth_id_;
  // Set by watch() before the link is handed out, then constant. The expiry task starts while
  // the manager is made, so expire() reads it under watch_mutex_.
  mutable sync::RawMutex watch_mutex_;
  std::unique_ptr<LinkCertExpirationManager> expiration_manager_ QUREL_GUARDED_BY(watch_mutex_);
  // Set by the one close() that takes the expiry task's result.
  std::atomic<bool> expiry_joined_{false};
};

}  // namespace qurel::links::quic
