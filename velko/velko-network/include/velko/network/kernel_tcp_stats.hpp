// The kernel TCP socket poller: on a thread of its own ("kernel-tcp-stat", the kernel keeps
// 15 characters of "kernel-tcp-stats") it reads the kernel's TCP table every 50 ms and stores
// the send-queue depth and the retransmit count of the established sockets to the router into
// tcp_stats::KERNEL_TX_QUEUE_BYTES and tcp_stats::KERNEL_RETRANSMITS, where the TCP source
// reads them. Its blocking file reads never run on an asynchronous runtime.
// Logs on "velko_network::kernel_tcp_stats".
// Thread safety: the functions may be called from any thread; a handle is used by its owner.
#pragma once

#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velko::network::kernel_tcp_stats {

inline constexpr std::chrono::milliseconds POLL_PERIOD{50};

// The poller's stop flag, shared by the handle and the thread. The flag itself is a
// sequentially consistent atomic; the condition variable only cuts a pending wait short.
class StopFlag {
 public:
  void request();
  bool requested() const { return stop_.load(); }
  // Waits up to `period`; true when a stop was requested.
  bool wait_for(std::chrono::milliseconds period);

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

// The handle of a running poller. stop() (or destruction) ends the thread and joins it: at
// most about one poll later.
class KernelTcpStatsHandle {
 public:
  KernelTcpStatsHandle(std::shared_ptr<StopFlag> stop, std::thread thread);
  KernelTcpStatsHandle(KernelTcpStatsHandle&&) noexcept = default;
  KernelTcpStatsHandle& operator=(KernelTcpStatsHandle&&) noexcept;
  ~KernelTcpStatsHandle();

  void stop() &&;

 private:
  void stop_and_join();

  std::shared_ptr<StopFlag> stop_;
  std::thread thread_;
};

// What one read of a kernel table found for one peer.
struct SocketState {
  std::uint64_t tx_queue = 0;
  std::uint64_t retransmits = 0;
  std::uint32_t rows = 0;

  friend bool operator==(const SocketState&, const SocketState&) = default;
};

// Starts the poller on `router_url` (an endpoint such as "tls/host:7447?x=1").
// Errors: "failed to spawn kernel_tcp_stats thread" when the thread cannot be created.
qurel::QResult<KernelTcpStatsHandle> spawn_cancellable(std::string router_url);

// The poller's body, run on the calling thread until `stop` is requested; returns at once,
// with a warning, when the router does not resolve.
void spawn_worker(std::string router_url, std::shared_ptr<StopFlag> stop);

// The router's address: the text after the first "/" (all of it without one), cut at the
// first "?" or "#", as "host:port" or "[v6]:port"; the host goes through the system resolver
// and its first address is taken. Nothing when the text has no port or does not resolve.
std::optional<qurel::links::SocketAddr> resolve_router(std::string_view url);

// The remote-address column the kernel writes for `peer` ("0100007F:1D17" for 127.0.0.1:7447).
std::string peer_hex_for(const qurel::links::SocketAddr& peer);

// Sums the tx queue and the retransmits of the established rows to `peer_hex` in the table
// at `table_path`, each connection (local address) once. Malformed rows are skipped whole; an
// unreadable file gives all zeros.
SocketState read_socket_state_sync(const std::string& table_path, std::string_view peer_hex);

}  // namespace velko::network::kernel_tcp_stats
