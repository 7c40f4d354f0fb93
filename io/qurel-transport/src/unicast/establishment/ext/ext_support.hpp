// Helpers of the extension sources: step errors, nonce bytes, body bytes as one readable slice, synchronous read access
// to a shared store, reading a whole file, and wiping text that held a secret.
#pragma once

#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/async_rw_lock.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace qurel::transport::establishment::ext::detail {

// A step's error: "{label} {text}".
inline std::unexpected<QError> step_error(std::string_view label, std::string_view text,
                                          std::source_location where = std::source_location::current()) {
  return std::unexpected(QError(fmt::format("{} {}", label, text), where));
}

// The 8 little-endian bytes of a nonce, as the proofs use it.
inline std::array<std::uint8_t, 8> nonce_le(std::uint64_t nonce) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return out;
}

// The bytes of `body` as one slice: its own slice when it has one, else a copy.
inline buffers::QSlice body_slice(const buffers::QBuf& body) {
  const auto slices = body.slices();
  if (slices.size() == 1) return slices[0];
  return buffers::QSlice::from_vec(body.to_vec());
}

// Shared access without waiting. The stores are filled before handshakes share them and only
// read afterwards, so a reader never waits; a wait would mean a writer appeared.
template <class T>
typename sync::AsyncRwLock<T>::ReadGuard read_now(sync::AsyncRwLock<T>& store) {
  auto guard = store.try_read();
  QUREL_ASSERT(guard.has_value(), "an authentication store is never written once handshakes share it");
  return std::move(*guard);
}

// The whole file as bytes. Errors: the system's text for a missing or unreadable file.
QResult<std::string> read_whole_file(const std::string& path);

// Overwrites every byte of `text` (also its unused capacity) before it is released.
void wipe(std::string& text) noexcept;

}  // namespace qurel::transport::establishment::ext::detail
