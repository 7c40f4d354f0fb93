#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/links/quic_common/quic_connection.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/wait_queue.hpp>
#include <qurel/task/task_controller.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace qurel::links::stats {

namespace {

struct Registry {
  sync::RawMutex map_mutex;
  std::unordered_map<std::uint64_t, QuicStats> entries QUREL_GUARDED_BY(map_mutex);

  // The channel: the record published last and how many publications there were.
  sync::RawMutex channel_mutex;
  std::optional<QuicStats> latest QUREL_GUARDED_BY(channel_mutex);
  std::uint64_t version QUREL_GUARDED_BY(channel_mutex) = 0;
  sync::WaitQueue waiters;
};

// Made on first use and never destroyed: pollers may publish while the process exits.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

// Removes the connection's entry however the poller ends: a cancellation that arrives while
// the poller runs is thrown at its next co_await, before the timer could report it.
struct EntryRemover {
  explicit EntryRemover(std::uint64_t connection_id) : id(connection_id) {}
  EntryRemover(const EntryRemover&) = delete;
  EntryRemover& operator=(const EntryRemover&) = delete;
  ~EntryRemover() { remove(id); }
  std::uint64_t id;
};

asio::awaitable<void> poll(quic::QuicConnection connection, bool multistream, bool mixed_reliability) {
  const quic::QuicConn& conn = connection.connection();
  const std::uint64_t id = conn.id();
  const EntryRemover remover(id);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::steady_clock::time_point tick = std::chrono::steady_clock::now();
  for (;;) {
    if (const std::optional<quic::CloseReason> reason = conn.close_reason()) {
      QLOG(warn, "qurel::links::quic", "[quic] connection {} closed: {} — stats poller exiting", id, *reason);
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    publish(make_quic_stats(id, conn.path_stats(), conn.counters(), multistream, mixed_reliability, now));
    tick = next_tick(tick, std::chrono::steady_clock::now());
    timer.expires_at(tick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // stopped with its task controller
  }
}

}  // namespace

void publish(const QuicStats& record) {
  Registry& r = registry();
  {
    sync::MutexLock lock(r.map_mutex);
    r.entries.insert_or_assign(record.connection_id, record);
  }
  sync::MutexLock lock(r.channel_mutex);
  r.latest = record;
  ++r.version;
  r.waiters.wake_all();
}

void remove(std::uint64_t connection_id) {
  Registry& r = registry();
  sync::MutexLock lock(r.map_mutex);
  r.entries.erase(connection_id);
}

std::vector<QuicStats> snapshot_all() {
  Registry& r = registry();
  sync::MutexLock lock(r.map_mutex);
  std::vector<QuicStats> out;
  out.reserve(r.entries.size());
  for (const auto& [id, record] : r.entries) out.push_back(record);
  return out;
}

std::optional<QuicStats> Subscriber::borrow() const {
  Registry& r = registry();
  sync::MutexLock lock(r.channel_mutex);
  return r.latest;
}

asio::awaitable<void> Subscriber::changed() {
  Registry& r = registry();
  const std::uint64_t seen = seen_;
  const auto ec = co_await r.waiters.async_wait(r.channel_mutex, nullptr,
                                                [&]() QUREL_REQUIRES(r.channel_mutex) { return r.version != seen; });
  if (ec) co_return;
  sync::MutexLock lock(r.channel_mutex);
  seen_ = r.version;
}

Subscriber subscribe() {
  registry();
  return Subscriber();
}

std::uint64_t rtt_us(std::chrono::nanoseconds rtt) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(rtt).count());
}

QuicStats make_quic_stats(std::uint64_t connection_id, const quic::PathStats& path, const quic::ConnCounters& counters,
                          bool multistream, bool mixed_reliability, std::chrono::steady_clock::time_point now) {
  QuicStats out;
  out.sampled_at = now;
  out.connection_id = connection_id;
  out.rtt_us = rtt_us(std::chrono::nanoseconds(path.smoothed_rtt_ns));
  out.cwnd = path.cwnd;
  out.lost_packets = path.lost_packets;
  out.sent_packets = counters.packets_written;
  out.congestion_events = counters.congestion_events;
  out.black_holes_detected = 0;
  out.udp_tx_bytes = counters.udp_tx_bytes;
  out.udp_tx_datagrams = counters.udp_tx_datagrams;
  out.udp_rx_bytes = counters.udp_rx_bytes;
  out.frame_tx_datagram = counters.datagram_frames_tx;
  out.frame_tx_stream = counters.stream_frames_tx;
  out.frame_rx_datagram = counters.datagram_frames_rx;
  out.frame_rx_stream = counters.stream_data_rx;
  out.current_mtu = static_cast<std::uint16_t>(
      std::min<std::size_t>(path.max_udp_payload, std::numeric_limits<std::uint16_t>::max()));
  out.is_multistream = multistream;
  out.is_mixed_rel = mixed_reliability;
  return out;
}

std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point previous,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::nanoseconds period) {
  const auto next = previous + period;
  if (next >= now) return next;
  const auto missed = (now - next + period - std::chrono::nanoseconds(1)) / period;
  return next + missed * period;
}

void spawn_poller(task::TaskController& tasks, const quic::QuicConnection& connection, bool multistream,
                  bool mixed_reliability) {
  tasks.spawn_abortable_with_rt(runtime::QRuntime::Net, poll(connection, multistream, mixed_reliability));
}

}  // namespace qurel::links::stats
