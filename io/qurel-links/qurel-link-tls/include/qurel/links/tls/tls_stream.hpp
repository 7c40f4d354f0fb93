// TlsStream: one TLS connection over a TCP connection. OpenSSL reads and writes the socket
// itself, with no memory layer in between, and every transfer is tried on the calling thread
// first, waiting for the socket only when it cannot progress (stream_transfer.hpp): a ready
// socket costs no thread wake. Owns the socket (a StreamSocket) and the OpenSSL connection.
// Thread safety: the handshake runs alone, on get_executor(); afterwards one reader and one
// writer may work at once (each call into OpenSSL holds the stream's lock, never across a
// wait).
#pragma once

#include <qurel/links/stream_socket.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include <memory>
#include <mutex>

struct ssl_st;

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace qurel::links {

class TlsStream final : public StreamIo {
 public:
  struct Private;
  TlsStream(Private, asio::ip::tcp::socket& socket, ssl_st* ssl);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The OpenSSL connection (settings, peer certificates); lives as long as the stream.
  ssl_st* native_handle() const { return ssl_; }
  // The socket's descriptor, for its options.
  int native_socket() const { return socket_.native_handle(); }
  // The local address of the connection, as read when the stream was made.
  asio::ip::tcp::endpoint local_endpoint(boost::system::error_code& ec) const {
    ec = local_error_;
    return local_;
  }
  // A strand of the socket's executor: the handshake and its deadline run there.
  const asio::any_io_executor& get_executor() const { return strand_; }

  // The handshake as `side`; on get_executor(). Errors: the TLS failure (Asio's SSL error
  // codes: "certificate verify failed (SSL routines)", "stream truncated" for a peer that
  // ends the connection midway), or operation_aborted after cancel().
  asio::awaitable<boost::system::error_code> handshake(asio::ssl::stream_base::handshake_type side);
  // Ends the waits in flight (a handshake's deadline): they fail with operation_aborted.
  void cancel() { socket_.cancel(); }
  // Shuts the TCP connection's sending direction down; no close_notify is sent.
  boost::system::error_code shutdown_send() { return socket_.shutdown_send(); }

  // Plaintext in and out: one record or more per attempt. A write attempt takes all of its
  // buffer or nothing (a refused one is retried with the same bytes). The end of the stream
  // (the peer's close_notify or its TCP end) reads as eof.
  StreamAttempt try_write(std::span<const std::uint8_t> buffer) override;
  StreamAttempt try_read(std::span<std::uint8_t> buffer) override;
  asio::awaitable<boost::system::error_code> wait(asio::socket_base::wait_type what) override;

 private:
  // Constant after construction.
  ssl_st* const ssl_;
  boost::system::error_code local_error_;
  asio::ip::tcp::endpoint local_;
  const asio::any_io_executor strand_;
  StreamSocket socket_;
  // Held around every call into ssl_.
  sync::RawMutex mutex_;
};

// A stream over `socket` (connected, no operation in flight) with the settings of `context`.
// Error: OpenSSL could not make the connection (its reason); the socket is closed.
QResult<std::unique_ptr<TlsStream>> make_tls_stream(asio::ip::tcp::socket socket, asio::ssl::context& context);

// Runs the handshake of `stream` on its executor. The error of a failed handshake.
asio::awaitable<boost::system::error_code> tls_handshake(TlsStream& stream,
                                                         asio::ssl::stream_base::handshake_type side);

}  // namespace qurel::links
