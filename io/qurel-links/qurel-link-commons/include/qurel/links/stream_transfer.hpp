// The four transfers of the links over one byte-stream socket (TCP, Unix stream): one write,
// the whole buffer, one read, a full buffer. A failure becomes "Write error on {kind} link
// {link}: {system error}" or "Read error on {kind} link {link}: {system error}", logged at
// trace level on the kind's target and returned. End of stream: `stream_read` gives 0, now and on every later call, and
// `stream_read_exact` fails with "End of file".
// Thread safety: as the link's: one reader and one writer at a time; `eof_seen` belongs to
// the reader.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/links/link_unicast_trait.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

}  // namespace qurel::links
