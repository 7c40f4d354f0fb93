#include <qurel/links/quic_common/quic_stream_io.hpp>
#include <qurel/log/log.hpp>

#include "log_target.hpp"

namespace qurel::links::quic {

QError QuicStreamIo::failure(std::string_view direction, const QError& inner) const {
  QError error = name_ ? QERR("{} error on QUIC link {}: {}", direction, name_(), inner.message())
                       : QERR("{} error on QUIC link: {}", direction, inner.message());
  QLOG(trace, detail::kQuicLog, "{}", error.message());
  return error;
}

asio::awaitable<QResult<std::size_t>> QuicStreamIo::read(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  QResult<std::size_t> got = co_await streams_.read(buffer, priority);
  if (!got) co_return std::unexpected(failure("Read", got.error()));
  co_return *got;
}

asio::awaitable<QResult<void>> QuicStreamIo::read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  QResult<void> got = co_await streams_.read_exact(buffer, priority);
  if (!got) co_return std::unexpected(failure("Read", got.error()));
  co_return got;
}

asio::awaitable<QResult<std::size_t>> QuicStreamIo::write(std::span<const std::uint8_t> buffer,
                                                          std::uint8_t priority) {
  QResult<std::size_t> put = co_await streams_.write(buffer, priority);
  if (!put) co_return std::unexpected(failure("Write", put.error()));
  co_return *put;
}

QResult<std::size_t> QuicStreamIo::try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                      std::uint8_t priority) {
  QResult<std::size_t> put = streams_.try_write_vectored(buffers, priority);
  if (!put) return std::unexpected(failure("Write", put.error()));
  return put;
}

asio::awaitable<QResult<void>> QuicStreamIo::write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) {
  QResult<void> put = co_await streams_.write_all(buffer, priority);
  if (!put) co_return std::unexpected(failure("Write", put.error()));
  co_return put;
}

}  // namespace qurel::links::quic
