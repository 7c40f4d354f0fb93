#include <qurel/links/interface_names.hpp>
#include <qurel/links/tcp/link_unicast_tcp.hpp>
#include <qurel/links/tls/link_unicast_tls.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <qurel/sync/wait_queue.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

namespace qurel::links {

namespace detail {

// A lock held across a transfer's waits: taken at once when free (no suspension), else the
// coroutine waits in line.
class AsyncLock {
 public:
  // Completes holding the lock; `owner` is kept alive while waiting. Error: the wait was
  // cancelled (the lock is not held).
  asio::awaitable<boost::system::error_code> lock(std::shared_ptr<const void> owner) {
    {
      sync::MutexLock guard(mutex_);
      if (!held_) {
        held_ = true;
        co_return boost::system::error_code();
      }
    }
    for (;;) {
      const boost::system::error_code ec =
          co_await waiters_.async_wait(mutex_, owner, [this]() QUREL_REQUIRES(mutex_) { return !held_; });
      sync::MutexLock guard(mutex_);
      if (ec) {
        if (!held_) waiters_.wake_one();  // the wake this waiter drew goes to the next one
        co_return ec;
      }
      if (!held_) {
        held_ = true;
        co_return boost::system::error_code();
      }
    }
  }

  void unlock() {
    sync::MutexLock guard(mutex_);
    held_ = false;
    waiters_.wake_one();
  }

  // Releases a lock taken by lock() when it goes.
  class Guard {
   public:
    explicit Guard(AsyncLock& lock) : lock_(&lock) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { lock_->unlock(); }

   private:
    AsyncLock* lock_;
  };

 private:
  sync::RawMutex mutex_;
  sync::WaitQueue waiters_;
  bool held_ QUREL_GUARDED_BY(mutex_) = false;
};

}  // namespace detail

namespace {

using asio::ip::tcp;

constexpr StreamKind kTls{.name = "TLS", .log_target = "qurel::links::tls"};

Locator tls_locator(const SocketAddr& addr) {
  QResult<Locator> locator = Locator::create("tls", to_string(addr), "");
  QUREL_ASSERT(locator.has_value(), "a socket address always makes a tls locator");
  return std::move(*locator);
}

// Sets a socket option, the system error on failure.
boost::system::error_code set_int_option(int fd, int level, int name, const void* value, socklen_t size) {
  if (::setsockopt(fd, level, name, value, size) != 0) return {errno, boost::system::system_category()};
  return {};
}

}  // namespace

struct LinkUnicastTls::Private {};

LinkUnicastTls::LinkUnicastTls(Private, std::unique_ptr<TlsStream> stream, SocketAddr src, SocketAddr dst,
                               LinkAuthId auth_id)
    : stream_(std::move(stream)),
      src_(std::move(src)),
      dst_(std::move(dst)),
      src_locator_(tls_locator(src_)),
      dst_locator_(tls_locator(dst_)),
      auth_id_(std::move(auth_id)),
      mtu_(tcp_mtu(src_.is_ipv6(), read_tcp_mss(stream_->native_socket()))),
      read_lock_(std::make_unique<detail::AsyncLock>()),
      write_lock_(std::make_unique<detail::AsyncLock>()) {
  const int fd = stream_->native_socket();
  const int on = 1;
  if (const auto ec = set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on)) {
    QLOG(warn, "qurel::links::tls", "Unable to set NODEALY option on TLS link {} => {}: {}", src_, dst_, ec.message());
  }
  // Dropped again when the link is released, so that no release blocks (StreamSocket).
  const ::linger linger{1, TLS_LINGER_TIMEOUT};
  if (const auto ec = set_int_option(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof linger)) {
    QLOG(warn, "qurel::links::tls", "Unable to set LINGER option on TLS link {} => {}: {}", src_, dst_, ec.message());
  }
}

std::shared_ptr<LinkUnicastTls> LinkUnicastTls::create(std::unique_ptr<TlsStream> stream, SocketAddr src,
                                                       SocketAddr dst, LinkAuthId auth_id,
                                                       std::optional<std::chrono::system_clock::time_point> expiration,
                                                       ExpirationClock clock) {
  auto link = std::make_shared<LinkUnicastTls>(Private{}, std::move(stream), src, dst, std::move(auth_id));
  if (expiration) {
    // The manager is constant from here on.
    sync::MutexLock lock(link->watch_mutex_);
    link->expiration_manager_ =
        std::make_unique<LinkCertExpirationManager>(std::weak_ptr<LinkWithCertExpiration>(link), std::move(src),
                                                    std::move(dst), "tls", *expiration, std::move(clock));
  }
  return link;
}

LinkUnicastTls::~LinkUnicastTls() {
  // The watcher first: its task must not find a half-released link. The stream then
  // half-closes the TCP connection without blocking and closes it.
  expiration_manager_.reset();
}

std::vector<std::string> LinkUnicastTls::get_interface_names() const { return get_ip_interface_names(src_); }

std::string LinkUnicastTls::to_string() const { return fmt::format("{} => {}", src_, dst_); }

asio::awaitable<QResult<std::size_t>> LinkUnicastTls::write(std::span<const std::uint8_t> buffer, std::uint8_t) {
  auto self = shared_from_this();
  if (const boost::system::error_code ec = co_await write_lock_->lock(self)) {
    co_return std::unexpected(stream_transfer_error("Write", kTls, *this, ec));
  }
  const detail::AsyncLock::Guard guard(*write_lock_);
  co_return co_await stream_write(*stream_, buffer, kTls, *this);
}

asio::awaitable<QResult<void>> LinkUnicastTls::write_all(std::span<const std::uint8_t> buffer, std::uint8_t) {
  auto self = shared_from_this();
  if (const boost::system::error_code ec = co_await write_lock_->lock(self)) {
    co_return std::unexpected(stream_transfer_error("Write", kTls, *this, ec));
  }
  const detail::AsyncLock::Guard guard(*write_lock_);
  co_return co_await stream_write_all(*stream_, buffer, kTls, *this);
}

asio::awaitable<QResult<std::size_t>> LinkUnicastTls::read(std::span<std::uint8_t> buffer, std::uint8_t) {
  auto self = shared_from_this();
  if (const boost::system::error_code ec = co_await read_lock_->lock(self)) {
    co_return std::unexpected(stream_transfer_error("Read", kTls, *this, ec));
  }
  const detail::AsyncLock::Guard guard(*read_lock_);
  co_return co_await stream_read(*stream_, buffer, eof_seen_, kTls, *this);
}

asio::awaitable<QResult<void>> LinkUnicastTls::read_exact(std::span<std::uint8_t> buffer, std::uint8_t) {
  auto self = shared_from_this();
  if (const boost::system::error_code ec = co_await read_lock_->lock(self)) {
    co_return std::unexpected(stream_transfer_error("Read", kTls, *this, ec));
  }
  const detail::AsyncLock::Guard guard(*read_lock_);
  co_return co_await stream_read_exact(*stream_, buffer, eof_seen_, kTls, *this);
}

asio::awaitable<QResult<void>> LinkUnicastTls::closing_sequence() {
  QLOG(trace, "qurel::links::tls", "Closing TLS link: {}", to_string());
  auto self = shared_from_this();
  if (const boost::system::error_code ec = co_await write_lock_->lock(self)) {
    co_return std::unexpected(QERR("TLS link shutdown {}: {}", to_string(), ec.message()));
  }
  const detail::AsyncLock::Guard guard(*write_lock_);
  // Every write completes only once its records reached the socket: nothing to flush.
  QLOG(trace, "qurel::links::tls", "TLS link flush {}: Ok(())", to_string());
  if (const boost::system::error_code ec = stream_->shutdown_send()) {
    QError error = QERR("TLS link shutdown {}: {}", to_string(), ec.message());
    QLOG(trace, "qurel::links::tls", "{}", error);
    co_return std::unexpected(std::move(error));
  }
  QLOG(trace, "qurel::links::tls", "TLS link shutdown {}: Ok(())", to_string());
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> LinkUnicastTls::close() {
  LinkCertExpirationManager* manager = watcher();
  if (manager == nullptr) {
    co_return co_await closing_sequence();
  }
  if (!manager->set_closing()) {
    // Someone closes already: the expiry task, whose outcome this close reports, or an
    // earlier close that has taken the task's result (this one then closes again, as an
    // unwatched link does).
    if (!expiry_joined_.exchange(true)) {
      co_return co_await manager->wait_for_expiration_task();
    }
    co_return co_await closing_sequence();
  }
  manager->cancel_expiration_task();
  QResult<void> closed = co_await closing_sequence();
  if (!expiry_joined_.exchange(true)) {
    (void)co_await manager->wait_for_expiration_task();
  }
  co_return closed;
}

asio::awaitable<QResult<void>> LinkUnicastTls::expire() {
  LinkCertExpirationManager* manager = watcher();
  QUREL_ASSERT(manager != nullptr, "expiration_manager should be set");
  if (!manager->set_closing()) {
    co_return QResult<void>{};
  }
  co_return co_await closing_sequence();
}

}  // namespace qurel::links
