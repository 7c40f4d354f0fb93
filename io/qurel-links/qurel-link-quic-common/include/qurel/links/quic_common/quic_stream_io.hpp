// QuicStreamIo: the data operations of a link over QuicStreams (the QUIC stream link,
// reliable UDP): each calls the streams' operation of the same name with the buffer and the
// priority; a failure becomes "Read error on QUIC link {name}: {}" / "Write error on QUIC
// link {name}: {}" (or "... on QUIC link: {}" for a link without a name), traced and
// returned.
// Thread safety: as QuicStreams: one reader and one writer per priority slot at a time.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/quic_common/quic_streams.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace qurel::links::quic {

class QuicStreamIo {
 public:
  // `name` gives the link's text form when an error needs it; empty: errors name no link.
  QuicStreamIo(QuicStreams streams, std::function<std::string()> name)
      : streams_(std::move(streams)), name_(std::move(name)) {}

  const QuicStreams& streams() const { return streams_; }

  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority);
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority);
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, std::uint8_t priority);
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority);
  QResult<std::size_t> try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers, std::uint8_t priority);

 private:
  QError failure(std::string_view direction, const QError& inner) const;

  QuicStreams streams_;
  const std::function<std::string()> name_;
};

}  // namespace qurel::links::quic
