// The reliable carrier of "udp" links with rel=1, and the factory that dials and listens for
// them. This library only knows them through these interfaces: the carrier (QUIC without packet
// protection) lives in a library built after this one, which gives the UDP link manager its
// factory.
// Thread safety: a carrier allows one reader and one writer per priority at a time; a factory
// may be used from any thread at once.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_unicast.hpp>
#include <qurel/links/listeners_unicast_ip.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>

namespace qurel::links {

class ReliableUdpCarrier {
 public:
  virtual ~ReliableUdpCarrier() = default;

  // Stream operations on the stream of `priority` (the first for 255, and for every priority
  // when the carrier has one stream).
  virtual asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority) = 0;
  virtual asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) = 0;
  virtual asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer,
                                                      std::uint8_t priority) = 0;
  virtual asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) = 0;
  // What the stream takes of the concatenation of `buffers` now, on the caller's thread and
  // without waiting: 0 when its send window is full. Errors as write's.
  virtual QResult<std::size_t> try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                  std::uint8_t priority) = 0;
  // Ends the connection (once; later calls do nothing). Never fails.
  virtual void close() = 0;
  // One stream per priority.
  virtual bool multistream() const = 0;
};

class ReliableUdpFactory {
 public:
  virtual ~ReliableUdpFactory() = default;

  // The link (or the pair with a best-effort half) of a reliable "udp" endpoint.
  virtual asio::awaitable<QResult<LinkUnicast>> connect(protocol::EndPoint endpoint) const = 0;
  // Listens on `endpoint`, registered in `listeners` under the bound address, handing
  // accepted links to `sender`; the listener's locator.
  virtual asio::awaitable<QResult<protocol::Locator>> listen(protocol::EndPoint endpoint,
                                                             ListenersUnicastIP& listeners,
                                                             NewLinkSender sender) const = 0;
};

}  // namespace qurel::links
