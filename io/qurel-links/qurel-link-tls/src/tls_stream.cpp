#include <qurel/links/tls/tls_stream.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include "openssl_util.hpp"

#include <qurel/asio/run_on.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>

#include <openssl/bio.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace qurel::links {

namespace {

using boost::system::error_code;

// OpenSSL's own socket layer writes with write(), which raises SIGPIPE on a connection the
// peer has reset; this one sends with MSG_NOSIGNAL, and never waits.
int bio_write(BIO* bio, const char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qurel stream socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

error_code openssl_error(unsigned long code) {
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

// What OpenSSL's verdict on an attempt means for a transfer; `sys_errno` is errno right after
// the call.
StreamAttempt outcome(int verdict, int sys_errno) {
  switch (verdict) {
    case SSL_ERROR_WANT_READ:
      return StreamAttempt::blocked(asio::socket_base::wait_read);
    case SSL_ERROR_WANT_WRITE:
      return StreamAttempt::blocked(asio::socket_base::wait_write);
    case SSL_ERROR_ZERO_RETURN:
      return StreamAttempt::failed(asio::error::eof);
    case SSL_ERROR_SYSCALL: {
      if (const unsigned long code = ERR_get_error()) return StreamAttempt::failed(openssl_error(code));
      // The peer's TCP end without close_notify is how our own links end a stream.
      if (sys_errno == 0) return StreamAttempt::failed(asio::error::eof);
      return StreamAttempt::failed(error_code(sys_errno, boost::system::system_category()));
    }
    default: {
      const unsigned long code = ERR_get_error();
      // The peer's TCP end without close_notify is how our own links end a stream.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return StreamAttempt::failed(asio::error::eof);
      return StreamAttempt::failed(openssl_error(code));
    }
  }
}

// One call into OpenSSL (`call`, which answers > 0 when it moved bytes or finished), under the
// stream's lock, with the thread's error queue and errno cleared first: its outcome.
template <class Call>
StreamAttempt call_locked(sync::RawMutex& mutex, SSL* ssl, Call call) {
  sync::MutexLock lock(mutex);
  ERR_clear_error();
  errno = 0;
  const int n = call();
  if (n > 0) return StreamAttempt::moved(static_cast<std::size_t>(n));
  const int sys_errno = errno;
  return outcome(SSL_get_error(ssl, n), sys_errno);
}

}  // namespace

struct TlsStream::Private {};

TlsStream::TlsStream(Private, asio::ip::tcp::socket& socket, ssl_st* ssl)
    : ssl_(ssl),
      local_(socket.local_endpoint(local_error_)),
      strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)) {
  BIO* bio = BIO_new(socket_method());
  if (bio != nullptr) {
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
    SSL_set_bio(ssl_, bio, bio);
  }
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Fewer receives: a record and whatever follows it come in one.
  SSL_set_read_ahead(ssl_, 1);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

QResult<std::unique_ptr<TlsStream>> make_tls_stream(asio::ip::tcp::socket socket, asio::ssl::context& context) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context.native_handle());
  if (ssl == nullptr) return std::unexpected(QError(detail::take_openssl_error("cannot make a TLS connection")));
  return std::make_unique<TlsStream>(TlsStream::Private{}, socket, ssl);
}

StreamAttempt TlsStream::try_write(std::span<const std::uint8_t> buffer) {
  return call_locked(mutex_, ssl_, [&] {
    return SSL_write(ssl_, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)));
  });
}

StreamAttempt TlsStream::try_read(std::span<std::uint8_t> buffer) {
  return call_locked(mutex_, ssl_, [&] {
    return SSL_read(ssl_, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)));
  });
}

asio::awaitable<error_code> TlsStream::wait(asio::socket_base::wait_type what) { return socket_.wait(what); }

asio::awaitable<error_code> TlsStream::handshake(asio::ssl::stream_base::handshake_type side) {
  {
    sync::MutexLock lock(mutex_);
    if (side == asio::ssl::stream_base::client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
  for (;;) {
    const StreamAttempt a = call_locked(mutex_, ssl_, [&] { return SSL_do_handshake(ssl_); });
    if (!a.ec) break;
    if (a.ec == asio::error::eof) co_return asio::ssl::error::stream_truncated;
    if (a.ec != asio::error::would_block) co_return a.ec;
    if (const error_code ec = co_await wait(a.ready_for)) co_return ec;
  }
  // The handshake ran on the acceptor's or the dialler's pool; reads come from another.
  socket_.drop_read_registration();
  co_return error_code();
}

asio::awaitable<error_code> tls_handshake(TlsStream& stream, asio::ssl::stream_base::handshake_type side) {
  // The dialler's cancellation (a deadline) reaches the handshake on the stream's strand.
  asio::awaitable<error_code> work = stream.handshake(side);
  co_return co_await run_on(stream.get_executor(), std::move(work));
}

}  // namespace qurel::links
