// LinkUnicastUdpUnconnected: the carrier of one (local address, peer address) pair of a UDP
// listener. The listener's receive loop delivers the pair's datagrams into its bounded queue
// and never waits for it: when the queue is full (its reader is slow or gone), the datagram
// is dropped and counted, as UDP allows, and the loop serves the other peers. The link's reads
// take datagrams from the queue. Writes go out through the listener's socket, which it only
// borrows (weak handle). UdpLinkTable is the listener's map from pair to carrier; it holds
// carriers weakly, so a carrier lives as long as its LinkUnicastUdp does.
// A datagram sits in buffers from the listener's pools (UdpDatagram), which get them back
// when it has been read or dropped; a full queue holds kUdpLinkQueueDatagrams of them.
// Thread safety: deliver, read, write and close may run on different threads at once; one
// reader at a time (reads of one link share the unread rest of a datagram).
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/collections/recycling_object_pool.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

namespace qurel::links {

// The datagrams a link's queue holds before it drops new ones: more small datagrams than a
// socket's default receive buffer holds (166 of 256 bytes on Linux), so a live link whose
// reader falls briefly behind loses no more than a socket of its own would.
inline constexpr std::size_t kUdpLinkQueueDatagrams = 256;

using UdpBuffer = collections::RecyclingObject<std::unique_ptr<std::uint8_t[]>>;

// Buffers of one size, kept for reuse once released (up to `keep` of them).
class UdpBufferPool {
 public:
  UdpBufferPool(std::size_t buffer_size, std::size_t keep) : size_(buffer_size), pool_(keep) {}

  std::size_t buffer_size() const { return size_; }
  // A buffer from the pool, or a new one when none rests there; it returns on release.
  UdpBuffer take();

 private:
  const std::size_t size_;
  collections::RecyclingObjectPool<std::unique_ptr<std::uint8_t[]>> pool_;
};

// A received datagram in its buffers: its first bytes in `primary`, the rest of a longer one
// in `overflow`. `primary_size` is the size of the primary buffer.
struct UdpDatagram {
  UdpBuffer primary;
  std::size_t primary_size = 0;
  std::optional<UdpBuffer> overflow;
  std::size_t length = 0;

  // Copies bytes [from, from + out.size()) of the datagram into `out`; the range lies inside it.
  void copy_out(std::size_t from, std::span<std::uint8_t> out) const;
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
  mutable sync::RawMutex mutex_;
  std::unordered_map<UdpLinkKey, std::weak_ptr<LinkUnicastUdpUnconnected>, UdpLinkKeyHash> links_
      QUREL_GUARDED_BY(mutex_);
};

class LinkUnicastUdpUnconnected {
 public:
  // `pin_source`: send with the pair's local address as the source, for a listener bound to
  // an unspecified address (the system would otherwise pick one, and a peer whose socket is
  // connected to the address it reached would drop the reply). The local address must then
  // be of the socket's own family and not an IPv4-mapped one.
  LinkUnicastUdpUnconnected(std::weak_ptr<asio::ip::udp::socket> socket, std::shared_ptr<UdpLinkTable> links,
                            bool pin_source);

  enum class Delivery {
    Queued,
    // The queue was full: the datagram is dropped and counted.
    Dropped,
    // The link was closed or released: the datagram is dropped.
    Closed,
  };
  // Queues `datagram` for the reader, or drops it; never waits.
  Delivery deliver(UdpDatagram datagram);
  // The datagrams dropped because the queue was full.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Copies the next unread bytes of the current datagram, waiting for a datagram when none is
  // being read. Cancellation: throws operation_aborted; nothing is lost.
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer);
  // One datagram from the listener's socket to `dst`. Errors: "UDP listener has been
  // dropped"; the system error alone.
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, const SocketAddr& src,
                                              const SocketAddr& dst);
  // The same without waiting: 0 when the socket's send buffer is full.
  QResult<std::size_t> try_write(std::span<const std::uint8_t> buffer, const SocketAddr& src, const SocketAddr& dst);
  // Leaves the table under `key` and closes the queue to new datagrams.
  void close(const UdpLinkKey& key);
  // Closes the queue to new datagrams (those queued can still be read).
  void close_input();

 private:
  struct Leftover {
    UdpDatagram datagram;
    std::size_t start = 0;
  };
  struct Queue;

  // Constant after construction.
  const std::weak_ptr<asio::ip::udp::socket> socket_;
  const std::shared_ptr<UdpLinkTable> links_;
  const bool pin_source_;
  // Shared with a read waiting on it.
  const std::shared_ptr<Queue> input_;
  std::atomic<std::uint64_t> dropped_{0};
  // Touched by the reading task; the lock makes a stray second reader safe, not ordered.
  sync::RawMutex leftover_mutex_;
  std::optional<Leftover> leftover_ QUREL_GUARDED_BY(leftover_mutex_);
};

}  // namespace qurel::links
