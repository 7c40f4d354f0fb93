// LinkUnicastTls: a reliable, streamed link over one TLS connection (either side), with
// no-delay on, a 10 s linger and the MTU of the TCP link. Owns the TLS stream (tls_stream.hpp):
// a transfer the socket can serve at once completes on the calling thread. A watched link
// (close-on-expiry) also owns its LinkCertExpirationManager and is closed by it when the
// peer's chain expires. Releasing the link half-closes the TCP connection directly (never
// blocking) and closes it.
// Thread safety: one read and one write may be in flight at once; reads are serialised by a
// read lock, writes and the closing sequence by a write lock.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/links/link_cert_expiration.hpp>
#include <qurel/links/link_unicast_trait.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/links/tls/tls_stream.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qurel::links {

inline constexpr std::int32_t TLS_LINGER_TIMEOUT = 10;
inline constexpr std::uint16_t TLS_DEFAULT_MTU = 65535;
inline constexpr std::uint64_t TLS_ACCEPT_THROTTLE_TIME = 100000;  // microseconds

namespace detail {
class AsyncLock;
}  // namespace detail

class LinkUnicastTls final : public LinkUnicastTrait,
                             public LinkWithCertExpiration,
                             public std::enable_shared_from_this<LinkUnicastTls> {
 public:
  // `stream` has completed its handshake. With `expiration`, the link is watched: its expiry
  // task starts before this returns.
  static std::shared_ptr<LinkUnicastTls> create(std::unique_ptr<TlsStream> stream, SocketAddr src, SocketAddr dst,
                                                LinkAuthId auth_id,
                                                std::optional<std::chrono::system_clock::time_point> expiration,
                                                ExpirationClock clock = system_expiration_clock());
  ~LinkUnicastTls() override;

  std::uint16_t get_mtu() const override { return mtu_; }
  const Locator& get_src() const override { return src_locator_; }
  const Locator& get_dst() const override { return dst_locator_; }
  bool is_reliable() const override { return true; }
  bool is_streamed() const override { return true; }
  std::vector<std::string> get_interface_names() const override;
  const LinkAuthId& get_auth_id() const override { return auth_id_; }
  bool supports_priorities() const override { return false; }

  // Errors: "Write error on TLS link {}: {}" / "Read error on TLS link {}: {}" with this
  // link's text and the I/O error. read gives 0 at the end of the stream (the peer's TCP end
  // or its close_notify); read_exact then fails.
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  // Waits for a write in flight, then half-closes the TCP connection (no close_notify).
  // A watched link runs this once, whether close() or the expiry comes first; a close()
  // that comes second returns the expiry's result. Error: "TLS link shutdown {}: {}".
  asio::awaitable<QResult<void>> close() override;
  // Called by the expiry task; success at once when a close() is under way.
  asio::awaitable<QResult<void>> expire() override;

  // "{src} => {dst}" with the socket addresses.
  std::string to_string() const override;
  bool is_watched() const { return watcher() != nullptr; }

  struct Private;
  LinkUnicastTls(Private, std::unique_ptr<TlsStream> stream, SocketAddr src, SocketAddr dst, LinkAuthId auth_id);

 private:
  // The expiry watcher, or null when the link is not watched.
  LinkCertExpirationManager* watcher() const {
    sync::MutexLock lock(watch_mutex_);
    return expiration_manager_.get();
  }
  asio::awaitable<QResult<void>> closing_sequence();

  // Constant after construction.
  std::unique_ptr<TlsStream> stream_;
  const SocketAddr src_;
  const SocketAddr dst_;
  const Locator src_locator_;
  const Locator dst_locator_;
  const LinkAuthId auth_id_;
  const std::uint16_t mtu_;
  // Set by create() under watch_mutex_, then constant. The watcher's task starts as the
  // manager is made and may call expire() before create() has stored it: expire() reads it
  // under the mutex, so it waits for the store.
  mutable sync::RawMutex watch_mutex_;
  std::unique_ptr<LinkCertExpirationManager> expiration_manager_ QUREL_GUARDED_BY(watch_mutex_);
  // Set by the one close() that takes the expiry task's result.
  std::atomic<bool> expiry_joined_{false};
  // Held across a read's (a write's) waits.
  std::unique_ptr<detail::AsyncLock> read_lock_;
  std::unique_ptr<detail::AsyncLock> write_lock_;
  // Touched by the reader only (under the read lock): the end of the stream was read; a
  // further read answers 0 without touching the socket.
  bool eof_seen_ = false;
};

}  // namespace qurel::links
