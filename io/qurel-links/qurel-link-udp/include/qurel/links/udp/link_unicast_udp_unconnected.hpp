// LinkUnicastUdpUnconnected: the carrier of one (local address, peer address) pair of a UDP
// listener. The listener's receive loop delivers the pair's datagrams into its one-slot
// mailbox, waiting while the slot is full; the link's reads take them from there. Writes go
// out through the listener's socket, which it only borrows (weak handle). UdpLinkTable is the
// listener's map from pair to carrier; it holds carriers weakly, so a carrier lives as long
// as its LinkUnicastUdp does.
// Thread safety: deliver, read, write and close may run on different threads at once; one
// reader at a time (reads of one link share the unread rest of a datagram).
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/mvar.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

namespace qurel::links {

// Received bytes with the buffer they were received into; only the first `length` count.
struct UdpDatagram {
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t length = 0;
};

struct UdpLinkKey {
  SocketAddr local;
  SocketAddr peer;
  friend bool operator==(const UdpLinkKey&, const UdpLinkKey&) = default;
};

struct UdpLinkKeyHash {
  std::size_t operator()(const UdpLinkKey& key) const noexcept;
};

class LinkUnicastUdpUnconnected;

// The lock is held for one lookup, insertion or removal, never across a wait.
class UdpLinkTable {
 public:
  // The entry of `key`, alive or not; nothing when there is none.
  std::optional<std::weak_ptr<LinkUnicastUdpUnconnected>> find(const UdpLinkKey& key) const;
  // Replaces any earlier entry of `key`.
  void insert(const UdpLinkKey& key, std::weak_ptr<LinkUnicastUdpUnconnected> link);
  void remove(const UdpLinkKey& key);
  // Removes the entry of `key` only while it still names `link` (a later link of the same
  // pair keeps its entry).
  void remove_if(const UdpLinkKey& key, const LinkUnicastUdpUnconnected* link);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<UdpLinkKey, std::weak_ptr<LinkUnicastUdpUnconnected>, UdpLinkKeyHash> links_;
};

class LinkUnicastUdpUnconnected {
 public:
  // `pin_source`: send with the pair's local address as the source, for a listener bound to
  // an unspecified address (the system would otherwise pick one, and a peer whose socket is
  // connected to the address it reached would drop the reply). The local address must then
  // be of the socket's own family and not an IPv4-mapped one.
  LinkUnicastUdpUnconnected(std::weak_ptr<asio::ip::udp::socket> socket, std::shared_ptr<UdpLinkTable> links,
                            bool pin_source);

  // Puts `datagram` into the mailbox, waiting while it is full. False when the mailbox was
  // closed (the link was closed or released); the datagram is then dropped.
  asio::awaitable<bool> deliver(UdpDatagram datagram);
  // Copies the next unread bytes of the current datagram, waiting for a datagram when none is
  // being read. Cancellation: throws operation_aborted; nothing is lost.
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer);
  // One datagram from the listener's socket to `dst`. Errors: "UDP listener has been
  // dropped"; the system error alone.
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, const SocketAddr& src,
                                              const SocketAddr& dst);
  // The same without waiting: 0 when the socket's send buffer is full.
  QResult<std::size_t> try_write(std::span<const std::uint8_t> buffer, const SocketAddr& src, const SocketAddr& dst);
  // Leaves the table under `key` and closes the mailbox.
  void close(const UdpLinkKey& key);
  // Closes the mailbox: a delivery waiting on it gives up.
  void close_input() { input_.close(); }

 private:
  struct Leftover {
    UdpDatagram datagram;
    std::size_t start = 0;
  };

  // Constant after construction.
  const std::weak_ptr<asio::ip::udp::socket> socket_;
  const std::shared_ptr<UdpLinkTable> links_;
  const bool pin_source_;
  sync::Mvar<UdpDatagram> input_;
  // Touched by the reading task; the lock makes a stray second reader safe, not ordered.
  std::mutex leftover_mutex_;
  std::optional<Leftover> leftover_;
};

}  // namespace qurel::links
