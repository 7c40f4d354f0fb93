#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/runtime/turn_budget.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/rand.h>
#include <unistd.h>

#include <qurel/result/assert.hpp>

#include <algorithm>

#include "engine/engine.hpp"
#include "log_target.hpp"

namespace qurel::links::quic::detail {

namespace {

// Room for any UDP payload: a datagram that fills the buffer was longer and is dropped.
constexpr std::size_t kReceiveBuffer = 65536;
// Datagrams handled after one wake-up before the reader yields.
constexpr int kReceiveBurst = 64;
// Packets waiting for a writable socket; beyond, the oldest are dropped as a lossy path would.
constexpr std::size_t kBacklogLimit = 4096;
// The socket's receive buffer asked for (the system caps it at its maximum). The default
// (about 200 KB) holds less than one congestion window: while the reader waits for a thread
// on a loaded host, a burst overflows it, and each datagram dropped there is a loss that
// halves the sender's window.
constexpr int kSocketReceiveBuffer = 4 << 20;

bool would_block(const std::error_code& ec) {
  return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

// Raises the receive buffer to kSocketReceiveBuffer; a larger one, set by the system or the
// caller, stays. Failing only leaves the smaller buffer.
void raise_receive_buffer(asio::ip::udp::socket& socket) {
  boost::system::error_code ec;
  asio::socket_base::receive_buffer_size current;
  socket.get_option(current, ec);
  if (!ec && current.value() >= kSocketReceiveBuffer) return;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketReceiveBuffer), ec);
  if (ec) QLOG(debug, kQuicLog, "cannot raise the UDP receive buffer: {}", ec.message());
}

}  // namespace

CidKey CidKey::of(const std::uint8_t* data, std::size_t len) {
  CidKey key;
  key.len = static_cast<std::uint8_t>(std::min<std::size_t>(len, NGTCP2_MAX_CIDLEN));
  std::memcpy(key.bytes.data(), data, key.len);
  return key;
}

std::size_t CidKeyHash::operator()(const CidKey& key) const noexcept {
  // Connection ids are random: their first bytes spread well enough.
  std::uint64_t head = 0;
  std::memcpy(&head, key.bytes.data(), sizeof head);
  return static_cast<std::size_t>(head ^ key.len);
}

std::span<const std::uint8_t> EndpointCore::reset_secret() {
  static const std::array<std::uint8_t, 32> secret = [] {
    std::array<std::uint8_t, 32> out{};
    QUREL_ASSERT(RAND_bytes(out.data(), static_cast<int>(out.size())) == 1, "the system random source works");
    return out;
  }();
  return secret;
}

QResult<std::shared_ptr<EndpointCore>> EndpointCore::create(asio::ip::udp::socket socket,
                                                           std::optional<ServerRole> server, UdpOffload offload) {
  boost::system::error_code ec;
  const asio::ip::udp::endpoint local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(QError(ec.message()));
  // The socket moves to the runtime pools: the endpoint and its closing connections outlive
  // whatever executor the caller used. It goes to the worker that will read it.
  runtime::LoopPlacement placement = runtime::place_loop(runtime::QRuntime::Rx);
  auto moved = std::make_shared<asio::ip::udp::socket>(runtime::executor(placement));
  const int fd = socket.release(ec);
  if (ec) return std::unexpected(QError(ec.message()));
  moved->assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(QError(ec.message()));
  }
  moved->non_blocking(true, ec);
  if (ec) return std::unexpected(QError(ec.message()));
  raise_receive_buffer(*moved);
  PktInfoUdpSocket receiver = QTRY(PktInfoUdpSocket::create(moved));
  // Receive offload is the socket's own choice; without it each datagram comes alone.
  if (offload.receive) offload.receive = enable_udp_gro(fd);
  auto core = std::shared_ptr<EndpointCore>(
      new EndpointCore(std::move(placement), std::move(moved), std::move(receiver), std::move(server), offload));
  core->start();
  return core;
}

EndpointCore::EndpointCore(runtime::LoopPlacement placement, std::shared_ptr<asio::ip::udp::socket> socket,
                           PktInfoUdpSocket receiver, std::optional<ServerRole> server, UdpOffload offload)
    : placement_(std::move(placement)),
      socket_(std::move(socket)),
      fd_(socket_->native_handle()),
      receiver_(std::move(receiver)),
      server_(std::move(server)),
      gro_(offload.receive),
      gso_(offload.segment) {}

EndpointCore::IoCounters EndpointCore::io_counters() const {
  const auto get = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  return IoCounters{get(io_.send_calls), get(io_.segmented_sends), get(io_.datagrams_sent), get(io_.receive_calls),
                    get(io_.datagrams_received)};
}

asio::io_context::executor_type EndpointCore::executor() const { return runtime::executor(placement_); }

UdpOffload EndpointCore::offload() const { return UdpOffload{gso_.load(std::memory_order_relaxed), gro_}; }

EndpointCore::~EndpointCore() {
  boost::system::error_code ignored;
  socket_->close(ignored);
}

void EndpointCore::start() {
  sync::MutexLock lock(map_mutex_);
  reader_.emplace(tasks_.spawn_with_rt(placement_, read_loop(shared_from_this())));
  writer_.emplace(tasks_.spawn_with_rt(runtime::QRuntime::Tx, write_loop(shared_from_this())));
}

SocketAddr EndpointCore::path_local_for(const SocketAddr& remote) const {
  const SocketAddr bound = local_addr();
  if (!bound.ip.is_unspecified()) return bound;
  // The address the system routes `remote` from, asked of a connected throwaway socket.
  asio::io_context context;
  asio::ip::udp::socket probe(context);
  boost::system::error_code ec;
  probe.open(remote.udp().protocol(), ec);
  if (!ec) probe.connect(remote.udp(), ec);
  if (ec) return bound;
  const asio::ip::udp::endpoint chosen = probe.local_endpoint(ec);
  if (ec) return bound;
  return SocketAddr{chosen.address(), bound.port};
}

void EndpointCore::add_user() {
  sync::MutexLock lock(map_mutex_);
  ++users_;
}

void EndpointCore::release_user() {
  {
    sync::MutexLock lock(map_mutex_);
    --users_;
    if (!maybe_stop_locked()) return;
  }
  stop_writer();
}

void EndpointCore::connection_added() {
  sync::MutexLock lock(map_mutex_);
  ++connections_;
  ++active_connections_;
}

void EndpointCore::connection_closing() {
  sync::MutexLock lock(map_mutex_);
  --active_connections_;
  stop_waiters_.wake_all();
}

void EndpointCore::connection_gone(bool was_active) {
  {
    sync::MutexLock lock(map_mutex_);
    --connections_;
    if (was_active) --active_connections_;
    stop_waiters_.wake_all();
    if (!maybe_stop_locked()) return;
  }
  stop_writer();
}

std::size_t EndpointCore::connection_count() const {
  sync::MutexLock lock(map_mutex_);
  return connections_;
}

void EndpointCore::register_cid(const CidKey& cid, const std::shared_ptr<Connection>& conn) {
  sync::MutexLock lock(map_mutex_);
  by_cid_.insert_or_assign(cid, conn);
}

void EndpointCore::unregister_cid(const CidKey& cid) {
  std::shared_ptr<Connection> removed;
  sync::MutexLock lock(map_mutex_);
  const auto it = by_cid_.find(cid);
  if (it == by_cid_.end()) return;
  removed = std::move(it->second);  // released after the map lock
  by_cid_.erase(it);
}

bool EndpointCore::maybe_stop_locked() {
  if (stopped_ || users_ != 0 || connections_ != 0) return false;
  stopped_ = true;
  // The reader holds the endpoint: ending it releases the socket. Aborting only posts to
  // the tasks' strands, so it may happen under the lock.
  if (reader_) reader_->abort();
  if (writer_) writer_->abort();
  stop_waiters_.wake_all();
  return true;
}

void EndpointCore::stop_writer() {
  sync::MutexLock send_lock(send_mutex_);
  writer_stop_ = true;
  writer_waiters_.wake_all();
}

bool EndpointCore::push_accepted(std::shared_ptr<Connection> conn) {
  sync::MutexLock lock(accept_mutex_);
  if (accept_closed_) return false;
  accepted_.push_back(std::move(conn));
  accept_waiters_.wake_one();
  return true;
}

void EndpointCore::push_failed(CloseReason reason) {
  sync::MutexLock lock(accept_mutex_);
  if (accept_closed_) return;
  if (failed_.size() == kHandshakeFailuresKept) failed_.pop_front();
  failed_.push_back(std::move(reason));
  accept_waiters_.wake_one();
}

asio::awaitable<QResult<std::variant<std::shared_ptr<Connection>, CloseReason>>> EndpointCore::accept(bool failures) {
  using Outcome = std::variant<std::shared_ptr<Connection>, CloseReason>;
  for (;;) {
    const auto ec =
        co_await accept_waiters_.async_wait(accept_mutex_, shared_from_this(), [&]() QUREL_REQUIRES(accept_mutex_) {
          return !accepted_.empty() || (failures && !failed_.empty()) || accept_closed_;
        });
    if (ec) co_return std::unexpected(QError(ec.message()));
    std::shared_ptr<Connection> next;
    {
      sync::MutexLock lock(accept_mutex_);
      // Connections first: failures never hold back a connection that is ready.
      if (accepted_.empty()) {
        if (failures && !failed_.empty()) {
          Outcome failed(std::move(failed_.front()));
          failed_.pop_front();
          co_return failed;
        }
        if (accept_closed_) co_return std::unexpected(QError("endpoint closed"));
        continue;
      }
      next = std::move(accepted_.front());
      accepted_.pop_front();
    }
    // A connection that ended while queued is of no use to anyone.
    if (!next->close_reason()) co_return Outcome(std::move(next));
  }
}

void EndpointCore::close_accept() {
  std::deque<std::shared_ptr<Connection>> dropped;
  {
    sync::MutexLock lock(accept_mutex_);
    accept_closed_ = true;
    dropped.swap(accepted_);
    failed_.clear();
    accept_waiters_.wake_all();
  }
  static constexpr std::uint8_t kReason[] = {0};
  for (const auto& conn : dropped) conn->close(0, kReason);
}

asio::awaitable<void> EndpointCore::wait_stopped() {
  // Closing connections end on their own within their closing periods: a restarted listener
  // can then bind the port as soon as this returns.
  const auto decided = [this]() QUREL_REQUIRES(map_mutex_) {
    return stopped_ || users_ != 0 || active_connections_ != 0;
  };
  // A wake-up only says that something changed: the first of several closing connections to
  // end wakes this while the others still hold the socket.
  for (;;) {
    const auto ec = co_await stop_waiters_.async_wait(map_mutex_, shared_from_this(), decided);
    if (ec) throw boost::system::system_error(ec);
    sync::MutexLock lock(map_mutex_);
    if (decided()) break;
  }
  std::shared_ptr<runtime::detail::TaskCore> reader;
  std::shared_ptr<runtime::detail::TaskCore> writer;
  {
    sync::MutexLock lock(map_mutex_);
    if (!stopped_) co_return;
    if (reader_) reader = reader_->core();
    if (writer_) writer = writer_->core();
  }
  // Stopping only asked them to end: until they have, they hold the endpoint and its socket.
  if (reader) co_await reader->wait_async();
  if (writer) co_await writer->wait_async();
  sync::MutexLock lock(map_mutex_);
  // A connection the reader made in its last moments still sends through the socket, which
  // then closes with it.
  if (connections_ != 0) co_return;
  boost::system::error_code ignored;
  socket_->close(ignored);
}

std::size_t EndpointCore::segment_run(std::span<const std::span<const std::uint8_t>> packets) {
  // The system takes equal segments, the last one possibly shorter, within one IPv4 datagram.
  constexpr std::size_t kMaxBytes = 65507;
  const std::size_t size = packets.empty() ? 0 : packets[0].size();
  if (size == 0) return 0;
  std::size_t run = 1;
  std::size_t bytes = size;
  while (run < std::min(packets.size(), kUdpSegmentsMax) && packets[run].size() <= size &&
         bytes + packets[run].size() <= kMaxBytes) {
    bytes += packets[run].size();
    if (packets[run++].size() < size) break;
  }
  return run;
}

void EndpointCore::segmentation_refused(const std::error_code& ec) {
  if (!gso_.exchange(false, std::memory_order_relaxed)) return;
  QLOG(debug, kQuicLog, "UDP segmentation refused on {} ({}): one system call per datagram from now on",
       local_addr(), ec.message());
}

void EndpointCore::send(std::span<const std::span<const std::uint8_t>> packets, const SocketAddr& src,
                        const SocketAddr& dst) {
  std::optional<asio::ip::address> source;
  if (local_addr().ip.is_unspecified() && !src.ip.is_unspecified()) source = src.ip;
  std::size_t done = 0;
  while (done < packets.size() && !backlog_busy_.load(std::memory_order_acquire)) {
    const auto rest = packets.subspan(done);
    // Without segmentation, one sendmmsg takes the lot; with it, a packet of its own size
    // leaves alone, so that the runs behind it still go segmented.
    const std::size_t run = gso_.load(std::memory_order_relaxed) ? segment_run(rest) : 0;
    const auto sent = run > 1    ? send_segmented_from(fd_, rest.first(run), source, dst)
                      : run == 1 ? send_batch_from(fd_, rest.first(1), source, dst)
                                 : send_batch_from(fd_, rest, source, dst);
    if (sent) {
      io_.send_calls.fetch_add(1, std::memory_order_relaxed);
      if (run > 1) io_.segmented_sends.fetch_add(1, std::memory_order_relaxed);
      io_.datagrams_sent.fetch_add(*sent, std::memory_order_relaxed);
      done += *sent;
      continue;
    }
    if (would_block(sent.error())) break;
    if (run > 1) {
      // The path refuses segmentation (no checksum offload, a segment above its MTU): the
      // same packets go the plain way.
      segmentation_refused(sent.error());
      continue;
    }
    // A refused datagram (no route, too large) is lost like one dropped on the path.
    QLOG(debug, kQuicLog, "send to {} failed: {}", dst, sent.error().message());
    ++done;
  }
  if (done == packets.size()) return;
  sync::MutexLock lock(send_mutex_);
  for (; done < packets.size(); ++done) queue_locked(packets[done], source, dst);
  backlog_busy_.store(true, std::memory_order_release);
  writer_waiters_.wake_one();
}

void EndpointCore::queue_locked(std::span<const std::uint8_t> packet, const std::optional<asio::ip::address>& src,
                                const SocketAddr& dst) {
  std::vector<std::uint8_t> bytes;
  if (!spare_buffers_.empty()) {
    bytes = std::move(spare_buffers_.back());
    spare_buffers_.pop_back();
  }
  if (backlog_.size() >= kBacklogLimit) {
    bytes = std::move(backlog_.front().bytes);
    backlog_.pop_front();
  }
  bytes.assign(packet.begin(), packet.end());
  backlog_.push_back(Queued{std::move(bytes), src, dst});
}

asio::awaitable<void> EndpointCore::write_loop(std::shared_ptr<EndpointCore> self) {
  for (;;) {
    const auto ec = co_await writer_waiters_.async_wait(
        send_mutex_, self, [this]() QUREL_REQUIRES(send_mutex_) { return !backlog_.empty() || writer_stop_; });
    if (ec) co_return;
    runtime::TurnBudget budget;
    for (;;) {
      if (budget.exhausted()) co_await budget.yield();
      const Queued* front = nullptr;
      {
        sync::MutexLock lock(send_mutex_);
        if (writer_stop_) co_return;
        if (backlog_.empty()) {
          backlog_busy_.store(false, std::memory_order_release);
          break;
        }
        // Stays in place while senders append behind it.
        front = &backlog_.front();
      }
      const auto sent = send_from(fd_, front->bytes, front->src, front->dst);
      if (!sent && would_block(sent.error())) {
        auto [wait_ec] =
            co_await socket_->async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return;
        continue;
      }
      sync::MutexLock lock(send_mutex_);
      spare_buffers_.push_back(std::move(backlog_.front().bytes));
      if (spare_buffers_.size() > 256) spare_buffers_.pop_back();
      backlog_.pop_front();
    }
  }
}

asio::awaitable<void> EndpointCore::read_loop(std::shared_ptr<EndpointCore> self) {
  (void)self;  // keeps the endpoint while the socket is read
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  // The connections that took datagrams of the current burst and answer once it is read.
  std::vector<std::shared_ptr<Connection>> to_answer;
  // The connections that took datagrams of the current buffer: their stream readers wake once
  // it is read.
  std::vector<Connection*> to_wake;
  auto handle_one = [&](std::span<const std::uint8_t> datagram, const UdpReceived& from) {
    std::shared_ptr<Connection> conn = on_datagram(datagram, from);
    if (!conn) return;
    if (std::find(to_wake.begin(), to_wake.end(), conn.get()) == to_wake.end()) to_wake.push_back(conn.get());
    if (std::find(to_answer.begin(), to_answer.end(), conn) == to_answer.end()) {
      to_answer.push_back(std::move(conn));
    }
  };
  auto handle = [&](const UdpReceived& from) {
    if (from.length >= buffer.size()) {
      QLOG(debug, kQuicLog, "dropped a datagram of {} bytes or more from {}", from.length, from.peer);
      return;
    }
    io_.receive_calls.fetch_add(1, std::memory_order_relaxed);
    const std::span<const std::uint8_t> received(buffer.data(), from.length);
    // Joined by receive offload: the datagrams as they were sent, each of the segment size
    // but the last.
    const std::size_t step = from.segment_size != 0 ? from.segment_size : from.length;
    for (std::size_t at = 0; at < received.size(); at += step) {
      io_.datagrams_received.fetch_add(1, std::memory_order_relaxed);
      handle_one(received.subspan(at, std::min(step, received.size() - at)), from);
    }
    // Kept alive by to_answer until the burst's answer.
    for (Connection* conn : to_wake) conn->wake_readers();
    to_wake.clear();
  };
  auto answer = [&] {
    for (const auto& conn : to_answer) conn->answer_received();
    to_answer.clear();
  };
  runtime::TurnBudget budget;
  for (;;) {
    // A receive finds a datagram already queued without waiting: a flooded socket would
    // otherwise keep this worker from its other tasks (the connections' timers among them).
    if (budget.exhausted()) co_await budget.yield();
    QResult<UdpReceived> first = co_await receiver_.receive(buffer);
    {
      sync::MutexLock lock(map_mutex_);
      if (stopped_) co_return;
    }
    if (!first) {
      QLOG(debug, kQuicLog, "receive on {} failed: {}", local_addr(), first.error());
      continue;
    }
    handle(*first);
    // Take what is already queued before waiting again.
    for (int i = 0; i < kReceiveBurst; ++i) {
      auto next = receiver_.try_receive(buffer);
      if (!next) break;
      handle(*next);
    }
    answer();
  }
}

std::shared_ptr<Connection> EndpointCore::on_datagram(std::span<const std::uint8_t> data, const UdpReceived& from) {
  // ngtcp2 asserts on an empty packet.
  if (data.empty()) return nullptr;
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only in answer to a datagram as large as an Initial, so that it amplifies nothing.
    if (server_ && data.size() >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) send_version_negotiation(vc, from);
    return nullptr;
  }
  if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return nullptr;
  std::shared_ptr<Connection> conn;
  {
    sync::MutexLock lock(map_mutex_);
    const auto it = by_cid_.find(CidKey::of(vc.dcid, vc.dcidlen));
    if (it != by_cid_.end()) conn = it->second;
  }
  if (!conn) {
    if (!server_) return nullptr;
    {
      sync::MutexLock lock(accept_mutex_);
      if (accept_closed_) return nullptr;
    }
    ngtcp2_pkt_hd hd;
    // Only a client's first Initial opens a connection; no Retry is ever asked for.
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return nullptr;
    QResult<std::shared_ptr<Connection>> created =
        Connection::create_server(shared_from_this(), hd, from.local, from.peer, *server_);
    if (!created) {
      QLOG(debug, kQuicLog, "cannot accept a connection from {}: {}", from.peer, created.error());
      return nullptr;
    }
    conn = std::move(*created);
  }
  if (!conn->on_datagram(data, from.local, from.peer)) return nullptr;
  return conn;
}

void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const UdpReceived& from) {
  std::array<std::uint8_t, 600> packet;
  std::uint8_t unused = 0;
  RAND_bytes(&unused, 1);
  const std::uint32_t supported[] = {NGTCP2_PROTO_VER_V1};
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, vc.scid,
                                                              vc.scidlen, vc.dcid, vc.dcidlen, supported, 1);
  if (n <= 0) return;
  const std::span<const std::uint8_t> one(packet.data(), static_cast<std::size_t>(n));
  send(std::span(&one, 1), from.local, from.peer);
}

}  // namespace qurel::links::quic::detail
