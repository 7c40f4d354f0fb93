// The QUIC engine over ngtcp2, which is a state machine and not an endpoint: the UDP I/O, the
// dispatch of datagrams by connection id, the timers, pacing, the stream and datagram buffers
// with their flow-control credit, and the closing and draining periods are ours.
//
// Threads: every ngtcp2 and GnuTLS call of one connection runs under that connection's lock.
// Whoever has work drives the connection: the endpoint's reader (rx pool) feeds received
// datagrams and completes waiting reads; a writer appends its bytes and writes the packets
// itself; the connection's timer handles expiries. Nothing blocks under a lock: a socket
// write that would block leaves its packets to the endpoint's writer coroutine.
// Packets are made under the connection's lock and handed to the socket after it is released
// (see Connection::Locked), so that a burst of socket writes never holds up the connection's
// reader, timer or writer, nor the worker thread they run on.
// Lock order: a connection's lock, then its outbox lock, then the endpoint's map, accept or
// send lock; the endpoint never takes a connection's lock while holding one of its own.
#pragma once

#include <qurel/links/quic_common/quic_endpoint.hpp>
#include <qurel/links/udp/pkt_info_udp_socket.hpp>
#include <qurel/runtime/loop_placement.hpp>
#include <qurel/runtime/task_handle.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/wait_queue.hpp>
#include <qurel/task/task_controller.hpp>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <variant>

#include "engine/chunk_queue.hpp"
#include "engine/timer_slots.hpp"
#include "engine/tls_session.hpp"

namespace qurel::links::quic::detail {

// Length of every connection id this side issues: short headers are routed on it.
inline constexpr std::size_t kCidLen = 16;
// Packets a connection writes to the socket in one go at most.
inline constexpr std::size_t kMaxPacketBatch = 64;
// Failed handshakes a server endpoint keeps for its acceptor; older ones are forgotten.
inline constexpr std::size_t kHandshakeFailuresKept = 64;

inline ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t len = 0;

  static CidKey of(const std::uint8_t* data, std::size_t len);
  static CidKey of(const ngtcp2_cid& cid) { return of(cid.data, cid.datalen); }
  friend bool operator==(const CidKey&, const CidKey&) = default;
};

struct CidKeyHash {
  std::size_t operator()(const CidKey& key) const noexcept;
};

class Connection;

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  // `offload`: the UDP offloads to use where the socket takes them (the system's by default).
  static QResult<std::shared_ptr<EndpointCore>> create(asio::ip::udp::socket socket, std::optional<ServerRole> server,
                                                      UdpOffload offload = udp_offload_support());
  ~EndpointCore();
  EndpointCore(const EndpointCore&) = delete;
  EndpointCore& operator=(const EndpointCore&) = delete;

  const SocketAddr& local_addr() const { return receiver_.local_addr(); }
  // The worker that reads the socket: its connections' timers run there too, so that what the
  // socket brings and what a timer does for one connection share a thread.
  asio::io_context::executor_type executor() const;
  // The local address a path to `remote` leaves from: the bound one, or the system's choice
  // when bound to an unspecified address.
  SocketAddr path_local_for(const SocketAddr& remote) const;

  // A handle (QuicEndpoint) came or went. The endpoint stops once no handle and no
  // connection is left.
  void add_user();
  void release_user();

  // Connections: counted while registered, routed by their connection ids. A connection
  // whose handshake completed reports once that it is closing (closed locally, closing or
  // draining): it then only waits out its short closing period. `was_active`: it never did.
  void connection_added();
  void connection_closing();
  void connection_gone(bool was_active);
  void register_cid(const CidKey& cid, const std::shared_ptr<Connection>& conn);
  void unregister_cid(const CidKey& cid);
  std::size_t connection_count() const;

  // Server side: connections whose handshake completed. False once accepting stopped.
  bool push_accepted(std::shared_ptr<Connection> conn);
  // Server side: a handshake that failed (the latest kHandshakeFailuresKept are kept).
  void push_failed(CloseReason reason);
  // The next connection whose handshake completed; with `failures`, a failed handshake when
  // no connection waits. Error: "endpoint closed".
  asio::awaitable<QResult<std::variant<std::shared_ptr<Connection>, CloseReason>>> accept(bool failures);
  void close_accept();
  // Once no handle is left and every connection has reported closing: waits for their
  // closing periods, then for the reader and writer to end, and closes the socket, so that
  // its port is free when this completes. At once while a handle or another connection keeps
  // the endpoint. Cancellation: ends with operation_aborted, the socket left to close with
  // the last connection.
  asio::awaitable<void> wait_stopped();

  // Sends `packets` from `src` to `dst`: at once when the socket takes them, else through the
  // writer coroutine (the oldest are dropped past a bound). May be called under a
  // connection's lock.
  void send(std::span<const std::span<const std::uint8_t>> packets, const SocketAddr& src, const SocketAddr& dst);

  // The process-wide secret of stateless reset tokens.
  static std::span<const std::uint8_t> reset_secret();

  // The socket's system calls and the datagrams they carried, by direction.
  struct IoCounters {
    std::uint64_t send_calls = 0;
    // Of send_calls, those that sent a segmented datagram.
    std::uint64_t segmented_sends = 0;
    std::uint64_t datagrams_sent = 0;
    std::uint64_t receive_calls = 0;
    std::uint64_t datagrams_received = 0;
  };
  IoCounters io_counters() const;
  // The offloads in use now: segmentation ends at the first send the system refuses.
  UdpOffload offload() const;

 private:
  EndpointCore(runtime::LoopPlacement placement, std::shared_ptr<asio::ip::udp::socket> socket,
               PktInfoUdpSocket receiver, std::optional<ServerRole> server, UdpOffload offload);

  // The packets from the front of `packets` that leave as one segmented datagram (0 or 1:
  // sent alone).
  static std::size_t segment_run(std::span<const std::span<const std::uint8_t>> packets);
  // Ends segmentation on this endpoint after the system refused a segmented send.
  void segmentation_refused(const std::error_code& ec);

  void start();
  void stop();
  // Stops the endpoint when no handle and no connection is left: true when it did, and the
  // caller then calls stop_writer() once it has let map_mutex_ go.
  bool maybe_stop_locked() QUREL_REQUIRES(map_mutex_);
  void stop_writer() QUREL_EXCLUDES(map_mutex_);
  asio::awaitable<void> read_loop(std::shared_ptr<EndpointCore> self);
  asio::awaitable<void> write_loop(std::shared_ptr<EndpointCore> self);
  // The connection that took the datagram and waits for answer_received(), if any.
  std::shared_ptr<Connection> on_datagram(std::span<const std::uint8_t> data, const UdpReceived& from);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const UdpReceived& from);
  void queue_locked(std::span<const std::uint8_t> packet, const std::optional<asio::ip::address>& src,
                    const SocketAddr& dst) QUREL_REQUIRES(send_mutex_);

  // Constant after construction.
  // The socket belongs to this worker's reactor and the reader runs there: readiness and the
  // read that follows it are one thread's work, not a wake-up of the reactor's thread and then
  // of the reader's.
  const runtime::LoopPlacement placement_;
  const std::shared_ptr<asio::ip::udp::socket> socket_;
  const int fd_;
  PktInfoUdpSocket receiver_;
  const std::optional<ServerRole> server_;
  const bool gro_;
  std::atomic<bool> gso_;
  task::TaskController tasks_;
  struct AtomicIoCounters {
    std::atomic<std::uint64_t> send_calls{0}, segmented_sends{0}, datagrams_sent{0}, receive_calls{0},
        datagrams_received{0};
  };
  AtomicIoCounters io_;

  mutable sync::RawMutex map_mutex_;
  std::unordered_map<CidKey, std::shared_ptr<Connection>, CidKeyHash> by_cid_ QUREL_GUARDED_BY(map_mutex_);
  std::size_t users_ QUREL_GUARDED_BY(map_mutex_) = 0;
  std::size_t connections_ QUREL_GUARDED_BY(map_mutex_) = 0;
  // Of connections_, those that have not reported closing.
  std::size_t active_connections_ QUREL_GUARDED_BY(map_mutex_) = 0;
  // Woken when the endpoint stops or a connection starts closing.
  sync::WaitQueue stop_waiters_;
  bool stopped_ QUREL_GUARDED_BY(map_mutex_) = false;
  std::optional<runtime::TaskHandle<void>> reader_ QUREL_GUARDED_BY(map_mutex_);
  std::optional<runtime::TaskHandle<void>> writer_ QUREL_GUARDED_BY(map_mutex_);

  sync::RawMutex accept_mutex_;
  std::deque<std::shared_ptr<Connection>> accepted_ QUREL_GUARDED_BY(accept_mutex_);
  std::deque<CloseReason> failed_ QUREL_GUARDED_BY(accept_mutex_);
  bool accept_closed_ QUREL_GUARDED_BY(accept_mutex_) = false;
  sync::WaitQueue accept_waiters_;

  // backlog_busy_ mirrors "backlog not empty or being written".
  struct Queued {
    std::vector<std::uint8_t> bytes;
    std::optional<asio::ip::address> src;
    SocketAddr dst;
  };
  sync::RawMutex send_mutex_;
  std::deque<Queued> backlog_ QUREL_GUARDED_BY(send_mutex_);
  std::vector<std::vector<std::uint8_t>> spare_buffers_ QUREL_GUARDED_BY(send_mutex_);
  bool writer_stop_ QUREL_GUARDED_BY(send_mutex_) = false;
  sync::WaitQueue writer_waiters_;
  std::atomic<bool> backlog_busy_{false};
};

// One stream's buffers and state.
struct StreamState {
  std::int64_t id = 0;
  int urgency = 0;
  // Receive side.
  ChunkQueue rx;
  // The buffer a reader lends while it waits on an empty `rx`: received bytes are copied
  // straight into it (`lent_filled` so far) instead of into `rx` and out again. Only one
  // reader lends at a time; `rx` stays empty while the lent buffer has room, so bytes keep
  // their order.
  std::span<std::uint8_t> lent;
  std::size_t lent_filled = 0;
  bool fin_received = false;
  bool read_stopped = false;
  std::optional<std::uint64_t> reset_code;
  sync::WaitQueue readers;
  // Send side: tx.begin() is the acknowledged offset, `sent` what ngtcp2 was given.
  ChunkQueue tx;
  std::uint64_t sent = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  // The write side ended by the peer (STOP_SENDING) with its code.
  std::optional<std::uint64_t> stop_code;
  // ngtcp2 closed the stream: no more calls on it.
  bool closed = false;
  std::uint64_t blocked_in_packet = 0;
  // Bytes came while the endpoint reader read a buffer: its readers wake once it is read.
  bool wake_pending = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A client connection in three stages: made (nothing sent, nothing registered), its TLS
  // session (errors: GnuTLS's), then started towards `remote` with its first flight (errors:
  // ngtcp2's). Only a started connection may be closed or handed to a ConnHandle.
  static std::shared_ptr<Connection> new_client(std::shared_ptr<EndpointCore> endpoint, std::vector<std::string> alpn,
                                                const EngineSettings& settings);
  QResult<void> prepare_client_tls(const TlsClientConfig& tls, const TlsServerName& name);
  QResult<void> start_client(const SocketAddr& remote);
  // The three stages at once.
  static QResult<std::shared_ptr<Connection>> create_client(std::shared_ptr<EndpointCore> endpoint,
                                                           const SocketAddr& remote, const TlsServerName& name,
                                                           const TlsClientConfig& tls, std::vector<std::string> alpn,
                                                           const EngineSettings& settings);
  static QResult<std::shared_ptr<Connection>> create_server(std::shared_ptr<EndpointCore> endpoint,
                                                           const ngtcp2_pkt_hd& hd, const SocketAddr& local,
                                                           const SocketAddr& remote, const ServerRole& role);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A datagram from the peer. True when the packets it calls for wait for answer_received(),
  // which the endpoint's reader calls once it has read the datagrams queued behind it.
  // The stream readers it defers are woken by wake_readers(), which the endpoint's reader
  // calls after each received buffer (one datagram, or the datagrams receive offload joined),
  // and by answer_received().
  bool on_datagram(std::span<const std::uint8_t> data, const SocketAddr& local, const SocketAddr& remote);
  void wake_readers();
  void answer_received();
  // Completes when the handshake is complete (server) or confirmed (client). Error: the close
  // reason.
  asio::awaitable<QResult<void>> established();

  std::uint64_t id() const { return id_; }
  bool is_server() const { return is_server_; }
  SocketAddr local_addr() const;
  SocketAddr remote_addr() const;
  QResult<std::optional<std::string>> negotiated_alpn() const;
  std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificates() const;
  std::optional<CloseReason> close_reason() const;
  bool close(std::uint64_t code, std::span<const std::uint8_t> reason);
  ConnCounters counters() const;
  PathStats path_stats() const;

  QResult<std::int64_t> open_stream(bool bidi, int urgency);
  asio::awaitable<QResult<std::int64_t>> accept_stream(bool bidi);
  asio::awaitable<QResult<std::size_t>> stream_read(std::int64_t stream, std::span<std::uint8_t> buffer);
  asio::awaitable<QResult<std::size_t>> stream_write(std::int64_t stream, std::span<const std::uint8_t> buffer);
  QResult<std::size_t> stream_try_write(std::int64_t stream, std::span<const std::span<const std::uint8_t>> buffers);
  QResult<void> stream_finish(std::int64_t stream);
  void stream_stop(std::int64_t stream, std::uint64_t code);

  std::size_t max_datagram_size() const;
  std::size_t datagram_send_space() const;
  QResult<void> send_datagram(std::span<const std::uint8_t> datagram);
  asio::awaitable<QResult<std::size_t>> read_datagram(std::span<std::uint8_t> buffer);

  // ngtcp2 callbacks, called under mutex_ from inside ngtcp2.
  struct Callbacks;

 private:
  enum class State : std::uint8_t { Active, Closing, Draining, Deleted };
  using Lock = sync::UniqueMutexLock<sync::RawMutex>;

  // The connection's lock for a step that may make packets: on release, what the step put in
  // the outbox goes to the socket, unless another thread is sending the outbox already (it
  // sends these too, in order).
  class QUREL_SCOPED_CAPABILITY Locked {
   public:
    explicit Locked(Connection& conn) QUREL_ACQUIRE(conn.mutex_) : conn_(conn), lock_(conn.mutex_) {}
    ~Locked() QUREL_RELEASE() {
      lock_.unlock();
      conn_.send_outbox();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Connection& conn_;
    Lock lock_;
  };

  // Packets made under the lock, waiting for the socket: `count` packets of `sizes`, each at
  // a multiple of `stride` in `bytes`.
  struct OutBatch {
    std::shared_ptr<EndpointCore> endpoint;
    std::vector<std::uint8_t> bytes;
    std::array<std::size_t, kMaxPacketBatch> sizes{};
    std::size_t count = 0;
    std::size_t stride = 0;
    SocketAddr src;
    SocketAddr dst;
  };

  Connection(std::shared_ptr<EndpointCore> endpoint, bool is_server, EngineSettings settings,
             std::vector<std::string> alpn);

  QResult<void> init(const ngtcp2_path& path, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                     const ngtcp2_transport_params& params, bool unprotected) QUREL_REQUIRES(mutex_);
  ngtcp2_transport_params base_params() const;

  // The time of the next ngtcp2 call: never earlier than the last one's, whichever thread
  // makes it.
  ngtcp2_tstamp now_locked() QUREL_REQUIRES(mutex_);
  void flush_locked(ngtcp2_tstamp now) QUREL_REQUIRES(mutex_);
  ngtcp2_ssize write_one_locked(std::uint8_t* dest, std::size_t destlen, ngtcp2_path* path, ngtcp2_pkt_info* pi,
                                ngtcp2_tstamp now) QUREL_REQUIRES(mutex_);
  // Moves the first `count` packets of tx_buffer_ to the outbox.
  void send_packets_locked(std::size_t count, const ngtcp2_path& path) QUREL_REQUIRES(mutex_);
  // One packet (a close) to the outbox.
  void send_packet_locked(std::span<const std::uint8_t> packet) QUREL_REQUIRES(mutex_);
  void queue_batch_locked(OutBatch batch) QUREL_REQUIRES(mutex_);
  // Sends the outbox; called without the connection's lock.
  void send_outbox();
  // The cap's gate: no new stream or datagram data may go into the next packet.
  bool gated_locked() const QUREL_REQUIRES(mutex_);
  void count_congestion_locked() QUREL_REQUIRES(mutex_);
  void arm_timer_locked() QUREL_REQUIRES(mutex_);
  // The timer of `slot`, armed at `armed`, fired.
  void on_timer(std::size_t slot, ngtcp2_tstamp armed);
  // ngtcp2's expiry at `now`, then the packets it calls for.
  void expire_locked(ngtcp2_tstamp now) QUREL_REQUIRES(mutex_);
  void on_read_error_locked(int rv, ngtcp2_tstamp now) QUREL_REQUIRES(mutex_);
  void close_with_locked(const ngtcp2_connection_close_error& error, CloseReason reason, ngtcp2_tstamp now)
      QUREL_REQUIRES(mutex_);
  void fail_locked(int liberr, ngtcp2_tstamp now) QUREL_REQUIRES(mutex_);
  void enter_draining_locked(ngtcp2_tstamp now) QUREL_REQUIRES(mutex_);
  void destroy_locked(std::optional<CloseReason> reason) QUREL_REQUIRES(mutex_);
  void set_reason_locked(CloseReason reason) QUREL_REQUIRES(mutex_);
  void wake_all_locked() QUREL_REQUIRES(mutex_);
  // Tells the endpoint, once, that this connection is closing.
  void report_closing_locked() QUREL_REQUIRES(mutex_);
  // Open for the connection's users: not ended, and not closed locally while its written
  // stream data still leaves (ngtcp2 then runs on, but nobody may read or write).
  bool active_locked() const QUREL_REQUIRES(mutex_) { return state_ == State::Active && !close_pending_; }
  // After the peer's close, whether a stream other than `except` (or any datagram) still holds
  // bytes received before it: until they are read, or the draining period ends, a reader
  // that found nothing is not told of the end, so that no reader learns of it first and
  // has the data dropped with the link.
  bool unread_after_peer_close_locked(const StreamState* except) const QUREL_REQUIRES(mutex_);
  // Wakes the readers of the streams that received bytes during the burst.
  void wake_pending_readers_locked() QUREL_REQUIRES(mutex_);
  // A reader took bytes and left `left` (bytes or datagrams) in its queue.
  void taken_locked(std::size_t left) QUREL_REQUIRES(mutex_);
  // A local close waiting for written stream data: closes once all is acknowledged or the
  // wait's bound has passed.
  void close_when_sent_locked(ngtcp2_tstamp now) QUREL_REQUIRES(mutex_);
  QError lost_locked() const QUREL_REQUIRES(mutex_);
  StreamState* stream_locked(std::int64_t id) QUREL_REQUIRES(mutex_);
  StreamState& add_stream_locked(std::int64_t id, int urgency) QUREL_REQUIRES(mutex_);
  void release_tx_locked(StreamState& stream, std::uint64_t offset) QUREL_REQUIRES(mutex_);
  // Takes back the buffer `buffer` lent to stream `id`, if it still is, dropping what it
  // received (a read that ended without returning it).
  void take_back_lent(std::int64_t id, const std::uint8_t* buffer) QUREL_EXCLUDES(mutex_);
  // Gives back the flow-control credit of `n` bytes a reader consumed or dropped.
  void credit_read_locked(std::int64_t id, std::uint64_t n) QUREL_REQUIRES(mutex_);
  // The stream a writer may append to now, or the error that ends its writes.
  QResult<StreamState*> writable_stream_locked(std::int64_t id) QUREL_REQUIRES(mutex_);
  std::size_t max_datagram_size_locked() const QUREL_REQUIRES(mutex_);
  std::vector<std::uint8_t> take_buffer_locked() QUREL_REQUIRES(mutex_);
  void recycle_locked(std::vector<std::uint8_t> buffer) QUREL_REQUIRES(mutex_);

  int on_handshake_completed() QUREL_REQUIRES(mutex_);
  int on_handshake_confirmed() QUREL_REQUIRES(mutex_);
  int on_stream_open(std::int64_t id) QUREL_REQUIRES(mutex_);
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len)
      QUREL_REQUIRES(mutex_);
  int on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len) QUREL_REQUIRES(mutex_);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) QUREL_REQUIRES(mutex_);
  int on_stream_reset(std::int64_t id, std::uint64_t code) QUREL_REQUIRES(mutex_);
  int on_recv_datagram(const std::uint8_t* data, std::size_t len) QUREL_REQUIRES(mutex_);
  int on_lost_datagram() QUREL_REQUIRES(mutex_);
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) QUREL_REQUIRES(mutex_);
  int on_remove_connection_id(const ngtcp2_cid* cid) QUREL_REQUIRES(mutex_);

  // Constant after construction.
  const std::uint64_t id_;
  const bool is_server_;
  const EngineSettings settings_;
  const std::vector<std::string> offered_alpn_;
  const std::size_t packet_size_;
  const std::size_t batch_;

  mutable sync::RawMutex mutex_;
  std::shared_ptr<EndpointCore> endpoint_ QUREL_GUARDED_BY(mutex_);
  ngtcp2_conn* conn_ QUREL_GUARDED_BY(mutex_) = nullptr;
  TlsSession session_ QUREL_GUARDED_BY(mutex_);
  SessionRef session_ref_ QUREL_GUARDED_BY(mutex_);
  bool unprotected_ QUREL_GUARDED_BY(mutex_) = false;
  State state_ QUREL_GUARDED_BY(mutex_) = State::Active;
  std::optional<CloseReason> close_reason_ QUREL_GUARDED_BY(mutex_);
  std::optional<std::string> handshake_failure_ QUREL_GUARDED_BY(mutex_);
  bool handshake_completed_ QUREL_GUARDED_BY(mutex_) = false;
  bool established_ QUREL_GUARDED_BY(mutex_) = false;
  bool close_after_read_ QUREL_GUARDED_BY(mutex_) = false;
  bool closing_reported_ QUREL_GUARDED_BY(mutex_) = false;
  // A local close that waits for written stream data to be acknowledged, until close_by_.
  bool close_pending_ QUREL_GUARDED_BY(mutex_) = false;
  std::uint64_t close_code_ QUREL_GUARDED_BY(mutex_) = 0;
  std::vector<std::uint8_t> close_text_ QUREL_GUARDED_BY(mutex_);
  ngtcp2_tstamp close_by_ QUREL_GUARDED_BY(mutex_) = UINT64_MAX;
  // A server connection made by a datagram it had nothing to answer.
  bool stray_ QUREL_GUARDED_BY(mutex_) = false;
  std::optional<std::string> alpn_ QUREL_GUARDED_BY(mutex_);
  std::optional<std::vector<std::vector<std::uint8_t>>> peer_chain_ QUREL_GUARDED_BY(mutex_);
  SocketAddr local_ QUREL_GUARDED_BY(mutex_);
  SocketAddr remote_ QUREL_GUARDED_BY(mutex_);
  std::vector<CidKey> cids_ QUREL_GUARDED_BY(mutex_);
  // Two timers (see TimerSlots), used under mutex_.
  std::array<asio::steady_timer, TimerSlots::kCount> timers_;
  TimerSlots armed_ QUREL_GUARDED_BY(mutex_);
  ngtcp2_tstamp last_ts_ QUREL_GUARDED_BY(mutex_) = 0;
  // Set while arm_timer_locked handles a due expiry itself.
  bool expiring_ QUREL_GUARDED_BY(mutex_) = false;
  // Datagrams were read and their answer waits for answer_received().
  bool answer_pending_ QUREL_GUARDED_BY(mutex_) = false;
  // Set while a datagram of the reader's burst is read: stream readers are woken once per
  // received buffer (wake_readers), not once per packet.
  bool in_burst_ QUREL_GUARDED_BY(mutex_) = false;
  bool wakes_pending_ QUREL_GUARDED_BY(mutex_) = false;
  ngtcp2_tstamp delete_at_ QUREL_GUARDED_BY(mutex_) = UINT64_MAX;
  std::vector<std::uint8_t> close_packet_ QUREL_GUARDED_BY(mutex_);
  std::vector<std::uint8_t> tx_buffer_ QUREL_GUARDED_BY(mutex_);
  std::vector<std::size_t> tx_sizes_ QUREL_GUARDED_BY(mutex_);
  std::uint64_t packet_gen_ QUREL_GUARDED_BY(mutex_) = 0;
  ChunkPool chunks_ QUREL_GUARDED_BY(mutex_);
  std::map<std::int64_t, std::unique_ptr<StreamState>> streams_ QUREL_GUARDED_BY(mutex_);
  // Streams in send order: higher urgency first, then lower id.
  std::vector<StreamState*> send_order_ QUREL_GUARDED_BY(mutex_);
  std::uint64_t tx_buffered_ QUREL_GUARDED_BY(mutex_) = 0;
  std::deque<std::int64_t> incoming_bidi_ QUREL_GUARDED_BY(mutex_);
  std::deque<std::int64_t> incoming_uni_ QUREL_GUARDED_BY(mutex_);
  std::deque<std::vector<std::uint8_t>> dgram_tx_ QUREL_GUARDED_BY(mutex_);
  std::size_t dgram_tx_bytes_ QUREL_GUARDED_BY(mutex_) = 0;
  std::deque<std::vector<std::uint8_t>> dgram_rx_ QUREL_GUARDED_BY(mutex_);
  std::size_t dgram_rx_bytes_ QUREL_GUARDED_BY(mutex_) = 0;
  std::vector<std::vector<std::uint8_t>> spare_ QUREL_GUARDED_BY(mutex_);
  std::uint64_t lost_datagrams_ QUREL_GUARDED_BY(mutex_) = 0;
  ngtcp2_tstamp recovery_start_ QUREL_GUARDED_BY(mutex_) = UINT64_MAX;
  sync::WaitQueue established_waiters_;
  sync::WaitQueue stream_accept_waiters_;
  sync::WaitQueue send_waiters_;
  sync::WaitQueue dgram_waiters_;

  // Read from any thread without the lock.
  struct AtomicCounters {
    std::atomic<std::uint64_t> udp_tx_datagrams{0}, udp_tx_bytes{0}, udp_rx_datagrams{0}, udp_rx_bytes{0},
        packets_written{0}, datagram_frames_tx{0}, datagram_frames_rx{0}, stream_frames_tx{0}, stream_data_rx{0},
        congestion_events{0};
  };
  AtomicCounters counters_;

  // Taken after mutex_ or alone. One thread at a time sends, so packets leave in the order
  // they were made.
  sync::RawMutex out_mutex_ QUREL_ACQUIRED_AFTER(mutex_);
  std::deque<OutBatch> outbox_ QUREL_GUARDED_BY(out_mutex_);
  std::vector<std::vector<std::uint8_t>> spare_tx_ QUREL_GUARDED_BY(out_mutex_);
  bool sending_ QUREL_GUARDED_BY(out_mutex_) = false;
};

// What a QuicConn shares: closing the connection when the last copy goes.
class ConnHandle {
 public:
  explicit ConnHandle(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~ConnHandle();
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;
  Connection& conn() const { return *conn_; }

 private:
  std::shared_ptr<Connection> conn_;
};

// What a QuicEndpoint shares: one counted user of the endpoint.
class EndpointUser {
 public:
  explicit EndpointUser(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) { core_->add_user(); }
  ~EndpointUser() {
    core_->close_accept();
    core_->release_user();
  }
  EndpointUser(const EndpointUser&) = delete;
  EndpointUser& operator=(const EndpointUser&) = delete;
  const std::shared_ptr<EndpointCore>& core() const { return core_; }

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace qurel::links::quic::detail
