#include <qurel/links/interface_names.hpp>
#include <qurel/links/tcp/link_unicast_tcp.hpp>
#include <qurel/links/tls/link_unicast_tls.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

namespace qurel::links {

namespace detail {

// A lock held across suspensions by the link's operations, all running on its strand: a
// one-slot channel whose slot is the lock.
class AsyncLock {
 public:
  explicit AsyncLock(const asio::any_io_executor& strand) : slot_(strand, 1) {}

  // The guard releases the lock when it goes; use it on the strand.
  class Guard {
   public:
    explicit Guard(AsyncLock& lock) : lock_(&lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->slot_.try_receive([](boost::system::error_code) {});
    }

   private:
    AsyncLock* lock_;
  };

  asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(*this);
  }

 private:
  asio::experimental::channel<void(boost::system::error_code)> slot_;
};

}  // namespace detail

namespace {

using asio::ip::tcp;

Locator tls_locator(const SocketAddr& addr) {
  QResult<Locator> locator = Locator::create("tls", to_string(addr), "");
  QUREL_ASSERT(locator.has_value(), "a socket address always makes a tls locator");
  return std::move(*locator);
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  // The peer's TCP end without close_notify is how our own links end a stream.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

asio::awaitable<boost::system::error_code> handshake_here(TlsStream& stream,
                                                          asio::ssl::stream_base::handshake_type side) {
  auto [ec] = co_await stream.async_handshake(side, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace

struct LinkUnicastTls::Private {};

std::unique_ptr<TlsStream> make_tls_stream(tcp::socket socket, asio::ssl::context& context) {
  const asio::any_io_executor strand = asio::make_strand(socket.get_executor());
  // A socket without a local address is broken already: its first operation reports it.
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  const tcp protocol = ec ? tcp::v4() : local.protocol();
  tcp::socket moved(strand, protocol, socket.release());
  return std::make_unique<TlsStream>(std::move(moved), context);
}

// g++ 12 wrongly pairs Asio's aligned frame allocation with its sized delete in these frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<boost::system::error_code> tls_handshake(TlsStream& stream,
                                                         asio::ssl::stream_base::handshake_type side) {
  co_return co_await asio::co_spawn(stream.get_executor(), handshake_here(stream, side), asio::use_awaitable);
}

LinkUnicastTls::LinkUnicastTls(Private, std::unique_ptr<TlsStream> stream, SocketAddr src, SocketAddr dst,
                               LinkAuthId auth_id)
    : stream_(std::move(stream)),
      src_(std::move(src)),
      dst_(std::move(dst)),
      src_locator_(tls_locator(src_)),
      dst_locator_(tls_locator(dst_)),
      auth_id_(std::move(auth_id)),
      mtu_(tcp_mtu(src_.is_ipv6(), read_tcp_mss(stream_->next_layer().native_handle()))),
      read_lock_(std::make_unique<detail::AsyncLock>(stream_->get_executor())),
      write_lock_(std::make_unique<detail::AsyncLock>(stream_->get_executor())) {
  tcp::socket& socket = stream_->next_layer();
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) {
    QLOG(warn, "qurel::links::tls", "Unable to set NODEALY option on TLS link {} => {}: {}", src_, dst_, ec.message());
  }
  // Through Asio's option: Asio then drops the linger on destruction, so no release blocks.
  socket.set_option(asio::socket_base::linger(true, TLS_LINGER_TIMEOUT), ec);
  if (ec) {
    QLOG(warn, "qurel::links::tls", "Unable to set LINGER option on TLS link {} => {}: {}", src_, dst_, ec.message());
  }
}

std::shared_ptr<LinkUnicastTls> LinkUnicastTls::create(std::unique_ptr<TlsStream> stream, SocketAddr src,
                                                       SocketAddr dst, LinkAuthId auth_id,
                                                       std::optional<std::chrono::system_clock::time_point> expiration,
                                                       ExpirationClock clock) {
  auto link = std::make_shared<LinkUnicastTls>(Private{}, std::move(stream), src, dst, std::move(auth_id));
  if (expiration) {
    // Before the link is shared: the manager is constant from here on.
    link->expiration_manager_ =
        std::make_unique<LinkCertExpirationManager>(std::weak_ptr<LinkWithCertExpiration>(link), std::move(src),
                                                    std::move(dst), "tls", *expiration, std::move(clock));
  }
  return link;
}

LinkUnicastTls::~LinkUnicastTls() {
  // The watcher first: its task must not find a half-released link.
  expiration_manager_.reset();
  // A direct, non-blocking half-close so the peer reads the end of the stream.
  tcp::socket& socket = stream_->next_layer();
  if (socket.is_open()) {
    ::shutdown(socket.native_handle(), SHUT_WR);
  }
}

std::vector<std::string> LinkUnicastTls::get_interface_names() const { return get_ip_interface_names(src_); }

std::string LinkUnicastTls::to_string() const { return fmt::format("{} => {}", src_, dst_); }

asio::awaitable<QResult<std::size_t>> LinkUnicastTls::write(std::span<const std::uint8_t> buffer, std::uint8_t) {
  co_return co_await asio::co_spawn(stream_->get_executor(), write_on_strand(shared_from_this(), buffer),
                                    asio::use_awaitable);
}

asio::awaitable<QResult<std::size_t>> LinkUnicastTls::write_on_strand(std::shared_ptr<LinkUnicastTls> self,
                                                                      std::span<const std::uint8_t> buffer) {
  auto guard = co_await self->write_lock_->lock();
  auto [ec, n] = co_await self->stream_->async_write_some(asio::buffer(buffer.data(), buffer.size()),
                                                          asio::as_tuple(asio::use_awaitable));
  if (ec) {
    QError error = QERR("Write error on TLS link {}: {}", self->to_string(), ec.message());
    QLOG(trace, "qurel::links::tls", "{}", error);
    co_return std::unexpected(std::move(error));
  }
  co_return n;
}

asio::awaitable<QResult<void>> LinkUnicastTls::write_all(std::span<const std::uint8_t> buffer, std::uint8_t) {
  co_return co_await asio::co_spawn(stream_->get_executor(), write_all_on_strand(shared_from_this(), buffer),
                                    asio::use_awaitable);
}

asio::awaitable<QResult<void>> LinkUnicastTls::write_all_on_strand(std::shared_ptr<LinkUnicastTls> self,
                                                                   std::span<const std::uint8_t> buffer) {
  auto guard = co_await self->write_lock_->lock();
  auto [ec, n] = co_await asio::async_write(*self->stream_, asio::buffer(buffer.data(), buffer.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    QError error = QERR("Write error on TLS link {}: {}", self->to_string(), ec.message());
    QLOG(trace, "qurel::links::tls", "{}", error);
    co_return std::unexpected(std::move(error));
  }
  co_return QResult<void>{};
}

asio::awaitable<QResult<std::size_t>> LinkUnicastTls::read(std::span<std::uint8_t> buffer, std::uint8_t) {
  co_return co_await asio::co_spawn(stream_->get_executor(), read_on_strand(shared_from_this(), buffer),
                                    asio::use_awaitable);
}

asio::awaitable<QResult<std::size_t>> LinkUnicastTls::read_on_strand(std::shared_ptr<LinkUnicastTls> self,
                                                                     std::span<std::uint8_t> buffer) {
  auto guard = co_await self->read_lock_->lock();
  if (self->eof_seen_) {
    co_return std::size_t{0};
  }
  auto [ec, n] = co_await self->stream_->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asio::as_tuple(asio::use_awaitable));
  if (is_end_of_stream(ec)) {
    self->eof_seen_ = true;
    co_return std::size_t{0};
  }
  if (ec) {
    QError error = QERR("Read error on TLS link {}: {}", self->to_string(), ec.message());
    QLOG(trace, "qurel::links::tls", "{}", error);
    co_return std::unexpected(std::move(error));
  }
  co_return n;
}

asio::awaitable<QResult<void>> LinkUnicastTls::read_exact(std::span<std::uint8_t> buffer, std::uint8_t) {
  co_return co_await asio::co_spawn(stream_->get_executor(), read_exact_on_strand(shared_from_this(), buffer),
                                    asio::use_awaitable);
}

asio::awaitable<QResult<void>> LinkUnicastTls::read_exact_on_strand(std::shared_ptr<LinkUnicastTls> self,
                                                                    std::span<std::uint8_t> buffer) {
  auto guard = co_await self->read_lock_->lock();
  boost::system::error_code ec;
  if (self->eof_seen_ && !buffer.empty()) {
    ec = asio::error::eof;
  } else {
    auto [read_ec, n] = co_await asio::async_read(*self->stream_, asio::buffer(buffer.data(), buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    ec = read_ec;
  }
  if (is_end_of_stream(ec)) {
    self->eof_seen_ = true;
    ec = asio::error::eof;
  }
  if (ec) {
    QError error = QERR("Read error on TLS link {}: {}", self->to_string(), ec.message());
    QLOG(trace, "qurel::links::tls", "{}", error);
    co_return std::unexpected(std::move(error));
  }
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> LinkUnicastTls::closing_sequence() {
  co_return co_await asio::co_spawn(stream_->get_executor(), closing_on_strand(shared_from_this()),
                                    asio::use_awaitable);
}

asio::awaitable<QResult<void>> LinkUnicastTls::closing_on_strand(std::shared_ptr<LinkUnicastTls> self) {
  QLOG(trace, "qurel::links::tls", "Closing TLS link: {}", self->to_string());
  auto guard = co_await self->write_lock_->lock();
  // Every write completes only once its records reached the socket: nothing to flush.
  QLOG(trace, "qurel::links::tls", "TLS link flush {}: Ok(())", self->to_string());
  boost::system::error_code ec;
  self->stream_->next_layer().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    QError error = QERR("TLS link shutdown {}: {}", self->to_string(), ec.message());
    QLOG(trace, "qurel::links::tls", "{}", error);
    co_return std::unexpected(std::move(error));
  }
  QLOG(trace, "qurel::links::tls", "TLS link shutdown {}: Ok(())", self->to_string());
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> LinkUnicastTls::close() {
  LinkCertExpirationManager* manager = expiration_manager_.get();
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
  QUREL_ASSERT(expiration_manager_ != nullptr, "expiration_manager should be set");
  if (!expiration_manager_->set_closing()) {
    co_return QResult<void>{};
  }
  co_return co_await closing_sequence();
}

#pragma GCC diagnostic pop

}  // namespace qurel::links
