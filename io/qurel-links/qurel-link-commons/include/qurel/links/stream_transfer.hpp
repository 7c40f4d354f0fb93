// The four transfers of the links over one byte-stream socket (TCP, Unix stream): one write,
// the whole buffer, one read, a full buffer. A failure becomes "Write error on {kind} link
// {link}: {system error}" or "Read error on {kind} link {link}: {system error}", logged at
// trace level on the kind's target and returned. End of stream: `stream_read` gives 0, now and on every later call, and
// `stream_read_exact` fails with "End of file".
// Gathered writes go out with one sendmsg per socket-buffer's worth; try-writes never wait.
// Thread safety: as the link's: one reader and one writer at a time; `eof_seen` belongs to
// the reader.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/links/link_unicast_trait.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace qurel::links {

// The link kind doing the transfers.
struct StreamKind {
  // In the error texts: "TCP", "UnixSocketStream".
  std::string_view name;
  // The logger of the trace lines; a string with static storage duration.
  std::string_view log_target;
};

// "{Read|Write} error on {kind} link {link}: {system error}", logged at trace level.
QError stream_transfer_error(std::string_view direction, const StreamKind& kind, const LinkUnicastTrait& link,
                             const boost::system::error_code& ec);

template <class Stream>
asio::awaitable<QResult<std::size_t>> stream_write(Stream& stream, std::span<const std::uint8_t> buffer,
                                                   const StreamKind& kind, const LinkUnicastTrait& link) {
  auto [ec, n] =
      co_await stream.async_write_some(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return std::unexpected(stream_transfer_error("Write", kind, link, ec));
  }
  co_return n;
}

template <class Stream>
asio::awaitable<QResult<void>> stream_write_all(Stream& stream, std::span<const std::uint8_t> buffer,
                                                const StreamKind& kind, const LinkUnicastTrait& link) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(buffer.data(), buffer.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return std::unexpected(stream_transfer_error("Write", kind, link, ec));
  }
  co_return QResult<void>{};
}

// `eof_seen` is set once the end of the stream was read: Asio's reactor waits for a new
// readiness edge after an exhausted read, and none follows an end of stream, so a second
// read would never complete.
template <class Stream>
asio::awaitable<QResult<std::size_t>> stream_read(Stream& stream, std::span<std::uint8_t> buffer, bool& eof_seen,
                                                  const StreamKind& kind, const LinkUnicastTrait& link) {
  if (eof_seen) {
    co_return std::size_t{0};
  }
  auto [ec, n] =
      co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) {
    eof_seen = true;
    co_return std::size_t{0};
  }
  if (ec) {
    co_return std::unexpected(stream_transfer_error("Read", kind, link, ec));
  }
  co_return n;
}

template <class Stream>
asio::awaitable<QResult<void>> stream_read_exact(Stream& stream, std::span<std::uint8_t> buffer, bool& eof_seen,
                                                 const StreamKind& kind, const LinkUnicastTrait& link) {
  boost::system::error_code ec;
  if (eof_seen && !buffer.empty()) {
    ec = asio::error::eof;
  } else {
    auto [read_ec, n] = co_await asio::async_read(stream, asio::buffer(buffer.data(), buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    ec = read_ec;
  }
  if (ec == asio::error::eof) {
    eof_seen = true;
  }
  if (ec) {
    co_return std::unexpected(stream_transfer_error("Read", kind, link, ec));
  }
  co_return QResult<void>{};
}

// The system call of gathered stream writes, replaceable so that tests can count the calls.
using StreamSendmsg = ssize_t (*)(int fd, const msghdr* msg, int flags);
// Installs `sendmsg_fn` (nullptr: the system's sendmsg again); returns the previous one.
StreamSendmsg set_stream_sendmsg(StreamSendmsg sendmsg_fn);

namespace detail {
// One non-blocking gathered send of `iov` (at most IOV_MAX entries used): the bytes sent, 0
// when the socket takes none now, or the system error.
std::expected<std::size_t, boost::system::error_code> send_gathered(int fd, std::span<const iovec> iov);
// Drops the first `n` sent bytes from `iov`: whole entries are skipped, a partly sent one is
// shortened in place.
void consume_iovecs(std::span<iovec>& iov, std::size_t n);
}  // namespace detail

// Sends every buffer whole, in order, with as few sendmsg calls as the socket allows.
template <class Stream>
asio::awaitable<QResult<void>> stream_write_all_vectored(Stream& stream,
                                                         std::span<const std::span<const std::uint8_t>> buffers,
                                                         const StreamKind& kind, const LinkUnicastTrait& link) {
  std::vector<iovec> storage;
  storage.reserve(buffers.size());
  for (const auto& b : buffers) {
    if (!b.empty()) storage.push_back(iovec{const_cast<std::uint8_t*>(b.data()), b.size()});
  }
  std::span<iovec> left(storage);
  while (!left.empty()) {
    auto sent = detail::send_gathered(stream.native_handle(), left);
    if (!sent) co_return std::unexpected(stream_transfer_error("Write", kind, link, sent.error()));
    if (*sent == 0) {
      auto [ec] = co_await stream.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(stream_transfer_error("Write", kind, link, ec));
      continue;
    }
    detail::consume_iovecs(left, *sent);
  }
  co_return QResult<void>{};
}

// What the socket takes of `buffer` now (MSG_DONTWAIT): 0 when its send buffer is full.
QResult<std::size_t> stream_try_write(int fd, std::span<const std::uint8_t> buffer, const StreamKind& kind,
                                      const LinkUnicastTrait& link);

}  // namespace qurel::links
