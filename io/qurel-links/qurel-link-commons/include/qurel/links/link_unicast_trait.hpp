// LinkUnicastTrait: one established point-to-point link object (a connection or a connected
// datagram path). Implemented by every unicast link kind; reached through LinkUnicast.
// Thread safety: one task may read while another writes; two concurrent readers (or two
// concurrent writers) are not supported. The other operations may be called from any thread.
// Cancellation (per operation, as Asio delivers it to the awaiting coroutine): an operation
// that waits ends with operation_aborted, thrown or as its error; what it had done stays
// done. Each operation below says what that leaves.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qurel::links {

using protocol::Locator;

class LinkUnicastTrait {
 public:
  virtual ~LinkUnicastTrait() = default;

  // The largest batch the transport writes at once.
  virtual std::uint16_t get_mtu() const = 0;
  // Both ends; the references live as long as the link object.
  virtual const Locator& get_src() const = 0;
  virtual const Locator& get_dst() const = 0;
  virtual bool is_reliable() const = 0;
  // A byte stream without message boundaries: the transport frames its batches itself.
  virtual bool is_streamed() const = 0;
  virtual std::vector<std::string> get_interface_names() const = 0;
  virtual const LinkAuthId& get_auth_id() const = 0;
  // True only for links that keep the traffic of each priority apart themselves.
  virtual bool supports_priorities() const = 0;

  // One write attempt: sends a prefix of `buffer` and returns its length. `buffer` must
  // stay valid until the call completes. Links without priorities ignore `priority`.
  // Cancellation: a stream or datagram link waits only before its first byte moves, so its
  // cancelled write sent nothing; a WebSocket write sends one whole frame, and one cancelled
  // inside it shuts the connection down (nothing may follow part of a frame).
  virtual asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer,
                                                      std::uint8_t priority) = 0;
  // Sends the whole buffer. Cancellation: a prefix of the buffer may have gone out; on a
  // stream link the peer then reads a cut message, so the link can only be closed.
  virtual asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) = 0;
  // One read into a prefix of `buffer`; on a stream link 0 means the peer closed its side.
  // Cancellation: a stream or datagram link's cancelled read took nothing, and the next read
  // gets what it would have; a WebSocket read cancelled while a message arrives ends the
  // connection (its WebSocket library cancels no other way).
  virtual asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority) = 0;
  // Sends every buffer whole, in order, as write_all of their concatenation would; links that
  // can do it in one system call do. Default: write_all of each buffer in turn.
  // Cancellation: as write_all's (a prefix of the concatenation may have gone out).
  virtual asio::awaitable<QResult<void>> write_all_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                            std::uint8_t priority);
  // Sends a prefix of `buffer` now, without waiting, and returns its length: 0 when the link
  // cannot take a byte at once (the default: it never can). It is a write under the one-writer
  // rule. Errors as write's.
  virtual QResult<std::size_t> try_write(std::span<const std::uint8_t> buffer, std::uint8_t priority);
  // As try_write for the concatenation of `buffers`: the bytes sent now, without waiting.
  // Links that can do it in one system call do. Default: try_write of each buffer in turn,
  // stopping at the first that does not go whole.
  virtual QResult<std::size_t> try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                  std::uint8_t priority);
  // Fills the whole buffer; the end of the stream before that is an error. Cancellation: part
  // of the buffer may have been filled and taken from the link, so the stream's position is
  // lost: the link can only be closed.
  virtual asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) = 0;
  // Ends the link for the local side (stream links shut down their sending direction).
  // The object is released when its last handle is dropped. Cancellation: a close that waits
  // (for a write in flight, or for its certificate-expiry watcher) may end before it shut the
  // link down; the link then ends when its last handle is released, or at a later close.
  virtual asio::awaitable<QResult<void>> close() = 0;

  // The kind's own text form, used in its log lines and errors.
  virtual std::string to_string() const = 0;

  // The user id of the process at the other end, where the kind can tell it (a local socket);
  // nothing by default. Admission groups the peers of such links by it.
  virtual std::optional<std::uint32_t> get_peer_uid() const;
};

}  // namespace qurel::links
