#include <qurel/links/unixsock_stream/link_unicast_unix_socket_stream.hpp>
#include <qurel/log/log.hpp>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <exception>
#include <sys/socket.h>

namespace qurel::links {

namespace {

constexpr StreamKind kKind{.name = "UnixSocketStream", .log_target = "qurel::links::unixsock_stream"};

std::optional<std::uint32_t> peer_uid_of(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(credentials.uid);
}

}  // namespace

QResult<std::string> new_unnamed_end_name() {
  try {
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
  } catch (const std::exception& failure) {
    return std::unexpected(QERR("Can not name the unnamed end of a UnixSocketStream link: {}", failure.what()));
  }
}

QResult<std::shared_ptr<LinkUnicastUnixSocketStream>> LinkUnicastUnixSocketStream::create(
    asio::local::stream_protocol::socket socket, std::string_view src_path, std::string_view dst_path) {
  Locator src = QTRY(Locator::create(UNIXSOCKSTREAM_LOCATOR_PREFIX, src_path, ""));
  Locator dst = QTRY(Locator::create(UNIXSOCKSTREAM_LOCATOR_PREFIX, dst_path, ""));
  return std::make_shared<LinkUnicastUnixSocketStream>(std::move(socket), std::move(src), std::move(dst));
}

LinkUnicastUnixSocketStream::LinkUnicastUnixSocketStream(asio::local::stream_protocol::socket socket, Locator src,
                                                         Locator dst)
    : socket_(std::move(socket)),
      src_(std::move(src)),
      dst_(std::move(dst)),
      peer_uid_(peer_uid_of(socket_.native_handle())) {}

LinkUnicastUnixSocketStream::~LinkUnicastUnixSocketStream() = default;

std::vector<std::string> LinkUnicastUnixSocketStream::get_interface_names() const {
  QLOG(debug, "qurel::links::unixsock_stream",
       "The get_interface_names for LinkUnicastUnixSocketStream is not supported");
  return {};
}

std::string LinkUnicastUnixSocketStream::to_string() const { return fmt::format("{} => {}", src_, dst_); }

asio::awaitable<QResult<std::size_t>> LinkUnicastUnixSocketStream::write(std::span<const std::uint8_t> buffer,
                                                                         std::uint8_t) {
  co_return co_await stream_write(socket_, buffer, kKind, *this);
}

asio::awaitable<QResult<void>> LinkUnicastUnixSocketStream::write_all(std::span<const std::uint8_t> buffer,
                                                                      std::uint8_t) {
  co_return co_await stream_write_all(socket_, buffer, kKind, *this);
}

asio::awaitable<QResult<void>> LinkUnicastUnixSocketStream::write_all_vectored(
    std::span<const std::span<const std::uint8_t>> buffers, std::uint8_t) {
  co_return co_await stream_write_all_vectored(socket_, buffers, kKind, *this);
}

QResult<std::size_t> LinkUnicastUnixSocketStream::try_write(std::span<const std::uint8_t> buffer, std::uint8_t) {
  return stream_try_write(socket_.native_handle(), buffer, kKind, *this);
}

QResult<std::size_t> LinkUnicastUnixSocketStream::try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                 std::uint8_t) {
  return stream_try_write_vectored(socket_.native_handle(), buffers, kKind, *this);
}

asio::awaitable<QResult<std::size_t>> LinkUnicastUnixSocketStream::read(std::span<std::uint8_t> buffer, std::uint8_t) {
  co_return co_await stream_read(socket_, buffer, eof_seen_, kKind, *this);
}

asio::awaitable<QResult<void>> LinkUnicastUnixSocketStream::read_exact(std::span<std::uint8_t> buffer, std::uint8_t) {
  co_return co_await stream_read_exact(socket_, buffer, eof_seen_, kKind, *this);
}

asio::awaitable<QResult<void>> LinkUnicastUnixSocketStream::close() {
  QLOG(trace, "qurel::links::unixsock_stream", "Closing UnixSocketStream link: {}", to_string());
  const boost::system::error_code ec = socket_.shutdown_send();
  QLOG(trace, "qurel::links::unixsock_stream", "UnixSocketStream link shutdown {}: {}", to_string(),
       ec ? fmt::format("Err({})", ec.message()) : std::string("Ok(())"));
  if (ec) {
    co_return std::unexpected(QError::from_io(ec));
  }
  co_return QResult<void>{};
}

}  // namespace qurel::links
