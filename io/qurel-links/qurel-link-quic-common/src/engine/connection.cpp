#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "engine/engine.hpp"
#include "plaintext/plain_text.hpp"
#include "log_target.hpp"

namespace qurel::links::quic::detail {

namespace {

constexpr std::size_t kClientDcidLen = 18;
constexpr std::size_t kMaxBatch = kMaxPacketBatch;
// A pacing gap shorter than this does not get a timer: arming one and the round trip through
// the worker that runs it cost more than the gap (a normal thread's timers also carry the
// kernel's 50 us slack), and on loopback nearly every gap is this short.
constexpr ngtcp2_duration kShortPacingGap = 100'000;  // ns
// While the window is full, no timer fires sooner than this (the timer granularity loss
// recovery assumes).
constexpr ngtcp2_duration kWindowFullTimerFloor = 1'000'000;  // ns
// Packets one flush makes at most while it goes on over short gaps: the connection's lock is
// held meanwhile (the peer's acknowledgements wait for it) and the packets leave when it is
// released.
constexpr std::size_t kPacedPassPackets = 2 * kMaxBatch;
// Packet buffers (kMaxBatch packets each at most) a connection keeps for reuse.
constexpr std::size_t kSpareTxBuffers = 4;
// Free stream chunks a connection keeps for reuse (1 MiB).
constexpr std::size_t kSpareChunks = 64;
// TLS alert no_application_protocol.
constexpr std::uint8_t kNoApplicationProtocol = 120;

std::atomic<std::uint64_t> next_connection_id{1};

void fill_random(std::uint8_t* data, std::size_t len) {
  QUREL_ASSERT(RAND_bytes(data, static_cast<int>(len)) == 1, "the system random source works");
}

ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  fill_random(cid.data, len);
  return cid;
}

ngtcp2_addr addr_of(const SocketAddr& addr, ngtcp2_sockaddr_union& storage) {
  const asio::ip::udp::endpoint endpoint = addr.udp();
  std::memcpy(&storage, endpoint.data(), endpoint.size());
  return ngtcp2_addr{&storage.sa, static_cast<ngtcp2_socklen>(endpoint.size())};
}

SocketAddr socket_addr_of(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), addr.addr, std::min<std::size_t>(addr.addrlen, endpoint.capacity()));
  endpoint.resize(addr.addrlen);
  return SocketAddr::from(endpoint);
}

// "TLS alert {name}" for a CRYPTO_ERROR transport code, else the code.
std::string describe_peer_close(const ngtcp2_connection_close_error& error) {
  std::string text = fmt::format("closed by the peer with {} code {:#x}",
                                 error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application"
                                                                                                    : "transport",
                                 error.error_code);
  if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && error.error_code >= 0x100 &&
      error.error_code <= 0x1ff) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(error.error_code - 0x100));
    if (name != nullptr) text += fmt::format(" (TLS alert: {})", name);
  }
  return text;
}

}  // namespace

// ngtcp2's callbacks: trampolines into the connection, which holds its lock while ngtcp2 runs.
struct Connection::Callbacks {
  // Calls `f` on the connection: ngtcp2 calls back only from inside the calls the connection
  // makes to it under its lock.
  template <class... Params, class... Args>
  static int call(void* user_data, int (Connection::*f)(Params...), Args&&... args) noexcept {
    Connection& conn = *static_cast<Connection*>(user_data);
    conn.mutex_.assert_held();
    try {
      return (conn.*f)(std::forward<Args>(args)...);
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
    return call(ud, &Connection::on_new_connection_id, cid, token, len);
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return call(ud, &Connection::on_remove_connection_id, cid);
  }
  static int handshake_completed(ngtcp2_conn*, void* ud) { return call(ud, &Connection::on_handshake_completed); }
  static int handshake_confirmed(ngtcp2_conn*, void* ud) { return call(ud, &Connection::on_handshake_confirmed); }
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return call(ud, &Connection::on_stream_open, id); }
  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* ud, void*) {
    return call(ud, &Connection::on_recv_stream_data, flags, id, data, len);
  }
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* ud, void*) {
    return call(ud, &Connection::on_acked_stream_data, id, offset, len);
  }
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
    return call(ud, &Connection::on_stream_close, flags, id, code);
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    return call(ud, &Connection::on_stream_reset, id, code);
  }
  static int stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) {
    // Our own read shutdown (stream_stop): the stream's buffers were dropped already.
    return 0;
  }
  static int extend_max_streams(ngtcp2_conn*, std::uint64_t, void*) { return 0; }
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) {
    // The packets written after every read and expiry carry the newly allowed data.
    return 0;
  }
  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
    return call(ud, &Connection::on_recv_datagram, data, len);
  }
  static int ack_datagram(ngtcp2_conn*, std::uint64_t, void*) { return 0; }
  static int lost_datagram(ngtcp2_conn*, std::uint64_t, void* ud) { return call(ud, &Connection::on_lost_datagram); }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
      cb.handshake_confirmed = handshake_confirmed;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.extend_max_local_streams_bidi = extend_max_streams;
    cb.extend_max_local_streams_uni = extend_max_streams;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.recv_datagram = recv_datagram;
    cb.ack_datagram = ack_datagram;
    cb.lost_datagram = lost_datagram;
    return cb;
  }

  static const ngtcp2_callbacks& table(bool server, bool unprotected) {
    static const ngtcp2_callbacks client_table = make(false);
    static const ngtcp2_callbacks server_table = make(true);
    static const ngtcp2_callbacks plain_client_table = PlainTextClientConfig::wrap(make(false));
    static const ngtcp2_callbacks plain_server_table = PlainTextServerConfig::wrap(make(true));
    if (unprotected) return server ? plain_server_table : plain_client_table;
    return server ? server_table : client_table;
  }
};

Connection::Connection(std::shared_ptr<EndpointCore> endpoint, bool is_server, EngineSettings settings,
                       std::vector<std::string> alpn)
    : id_(next_connection_id.fetch_add(1, std::memory_order_relaxed)),
      is_server_(is_server),
      settings_(settings),
      offered_alpn_(std::move(alpn)),
      packet_size_(std::max<std::size_t>(settings.max_tx_udp_payload_size, NGTCP2_MAX_UDP_PAYLOAD_SIZE)),
      batch_(std::clamp<std::size_t>(65536 / packet_size_, 1, kMaxBatch)),
      endpoint_(std::move(endpoint)),
      timers_{asio::steady_timer(endpoint_->executor()), asio::steady_timer(endpoint_->executor())},
      tx_buffer_(packet_size_ * batch_),
      tx_sizes_(batch_),
      chunks_(kSpareChunks) {}

Connection::~Connection() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  session_.reset();
}

ngtcp2_transport_params Connection::base_params() const {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = settings_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = settings_.stream_receive_window;
  params.initial_max_stream_data_uni = settings_.stream_receive_window;
  // No connection-wide limit: the stream windows bound what a peer may send.
  params.initial_max_data = NGTCP2_MAX_VARINT;
  params.initial_max_streams_bidi = settings_.max_bidi_streams;
  params.initial_max_streams_uni = settings_.max_uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = settings_.max_datagram_frame_size;
  return params;
}

QResult<void> Connection::init(const ngtcp2_path& path, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                               std::uint32_t version, const ngtcp2_transport_params& params, bool unprotected) {
  if (unprotected) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      QLOG(warn, kQuicLog, "QUIC without packet protection in use: its traffic is neither encrypted nor authenticated");
    });
  }
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_locked();
  settings.cc_algo = settings_.congestion == CongestionAlgo::Bbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = packet_size_;
  if (settings_.fixed_packet_size) {
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  // A silent peer is ended by the idle timeout.
  settings.handshake_timeout = UINT64_MAX;
  const ngtcp2_callbacks& callbacks = Callbacks::table(is_server_, unprotected);
  const int rv = is_server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &callbacks, &settings,
                                                     &params, nullptr, this)
                            : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &callbacks, &settings,
                                                     &params, nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return std::unexpected(QError(ngtcp2_strerror(rv)));
  }
  session_ref_.conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    // Asked by the TLS session from inside ngtcp2's calls, under the lock.
    Connection& conn = *static_cast<Connection*>(ref->user_data);
    conn.mutex_.assert_held();
    return conn.conn_;
  };
  session_ref_.conn_ref.user_data = this;
  ngtcp2_conn_set_tls_native_handle(conn_, session_.get());
  local_ = socket_addr_of(path.local);
  remote_ = socket_addr_of(path.remote);
  return {};
}

std::shared_ptr<Connection> Connection::new_client(std::shared_ptr<EndpointCore> endpoint,
                                                   std::vector<std::string> alpn, const EngineSettings& settings) {
  return std::shared_ptr<Connection>(new Connection(std::move(endpoint), false, settings, std::move(alpn)));
}

QResult<void> Connection::prepare_client_tls(const TlsClientConfig& tls, const TlsServerName& name) {
  Lock lock(mutex_);
  if (!tls.tls) return std::unexpected(QError("no TLS client settings"));
  session_ = QTRY(new_client_session(*tls.tls, name, offered_alpn_, session_ref_));
  unprotected_ = tls.tls->unprotected;
  return {};
}

QResult<void> Connection::start_client(const SocketAddr& remote) {
  Locked lock(*this);
  if (session_.get() == nullptr) return std::unexpected(QError("no TLS client session"));
  const SocketAddr local = endpoint_->path_local_for(remote);
  ngtcp2_sockaddr_union local_storage;
  ngtcp2_sockaddr_union remote_storage;
  const ngtcp2_path path{addr_of(local, local_storage), addr_of(remote, remote_storage), nullptr};
  const ngtcp2_cid dcid = random_cid(kClientDcidLen);
  const ngtcp2_cid scid = random_cid(kCidLen);
  QTRY(init(path, dcid, scid, NGTCP2_PROTO_VER_V1, base_params(), unprotected_));
  endpoint_->connection_added();
  cids_.push_back(CidKey::of(scid));
  endpoint_->register_cid(cids_.back(), shared_from_this());
  flush_locked(now_locked());
  return {};
}

QResult<std::shared_ptr<Connection>> Connection::create_client(std::shared_ptr<EndpointCore> endpoint,
                                                               const SocketAddr& remote, const TlsServerName& name,
                                                               const TlsClientConfig& tls,
                                                               std::vector<std::string> alpn,
                                                               const EngineSettings& settings) {
  std::shared_ptr<Connection> conn = new_client(std::move(endpoint), std::move(alpn), settings);
  QTRY(conn->prepare_client_tls(tls, name));
  QTRY(conn->start_client(remote));
  return conn;
}

QResult<std::shared_ptr<Connection>> Connection::create_server(std::shared_ptr<EndpointCore> endpoint,
                                                               const ngtcp2_pkt_hd& hd, const SocketAddr& local,
                                                               const SocketAddr& remote, const ServerRole& role) {
  if (!role.tls.tls) return std::unexpected(QError("no TLS server settings"));
  auto conn = std::shared_ptr<Connection>(new Connection(endpoint, true, role.settings, role.alpn));
  Lock lock(conn->mutex_);
  conn->session_ = QTRY(new_server_session(*role.tls.tls, role.alpn, conn->session_ref_));
  ngtcp2_sockaddr_union local_storage;
  ngtcp2_sockaddr_union remote_storage;
  const ngtcp2_path path{addr_of(local, local_storage), addr_of(remote, remote_storage), nullptr};
  const ngtcp2_cid scid = random_cid(kCidLen);
  ngtcp2_transport_params params = conn->base_params();
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  const auto secret = EndpointCore::reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                   &scid) != 0) {
    return std::unexpected(QError("cannot make a stateless reset token"));
  }
  QTRY(conn->init(path, hd.scid, scid, hd.version, params, role.tls.tls->unprotected));
  endpoint->connection_added();
  // The client keeps sending to the id it chose until it hears ours.
  for (const CidKey& key : {CidKey::of(scid), CidKey::of(hd.dcid)}) {
    conn->cids_.push_back(key);
    endpoint->register_cid(key, conn);
  }
  return conn;
}

ngtcp2_tstamp Connection::now_locked() {
  last_ts_ = std::max(last_ts_, now_ns());
  return last_ts_;
}

bool Connection::on_datagram(std::span<const std::uint8_t> data, const SocketAddr& local, const SocketAddr& remote) {
  Locked lock(*this);
  const ngtcp2_tstamp now = now_locked();
  counters_.udp_rx_datagrams.fetch_add(1, std::memory_order_relaxed);
  counters_.udp_rx_bytes.fetch_add(data.size(), std::memory_order_relaxed);
  if (state_ == State::Closing) {
    // Answer whatever still comes with the close again.
    if (!close_packet_.empty()) send_packet_locked(close_packet_);
    return false;
  }
  if (state_ != State::Active) return false;
  ngtcp2_sockaddr_union local_storage;
  ngtcp2_sockaddr_union remote_storage;
  const ngtcp2_path path{addr_of(local, local_storage), addr_of(remote, remote_storage), nullptr};
  ngtcp2_pkt_info pi{};
  const std::uint64_t written_before = counters_.packets_written.load(std::memory_order_relaxed);
  in_burst_ = handshake_completed_;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now);
  in_burst_ = false;
  if (rv != 0 || close_after_read_ || !handshake_completed_) wake_pending_readers_locked();
  if (rv != 0) {
    on_read_error_locked(rv, now);
    return false;
  }
  count_congestion_locked();
  if (close_after_read_) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    static constexpr std::uint8_t kReason[] = {0};
    ngtcp2_connection_close_error_set_application_error(&error, 0, kReason, sizeof kReason);
    close_with_locked(error, CloseReason{CloseReason::Kind::LocalClose, true, 0, "endpoint closed"}, now);
    return false;
  }
  if (handshake_completed_) {
    // The endpoint's reader answers once it has read the datagrams already queued: one
    // acknowledgement for the lot, and the packets they let out, instead of one per datagram.
    answer_pending_ = true;
    return true;
  }
  flush_locked(now);
  close_when_sent_locked(now);
  // A server connection whose first datagram brought nothing it could answer (garbage that
  // looked like an Initial) is dropped at once instead of idling for the timeout.
  if (is_server_ && written_before == 0 && state_ == State::Active &&
      counters_.packets_written.load(std::memory_order_relaxed) == 0 &&
      counters_.udp_rx_datagrams.load(std::memory_order_relaxed) == 1) {
    stray_ = true;
    destroy_locked(CloseReason{CloseReason::Kind::HandshakeFailure, false, 0, "nothing to answer in the first packet"});
  }
  return false;
}

void Connection::wake_readers() {
  Lock lock(mutex_);
  wake_pending_readers_locked();
}

void Connection::answer_received() {
  Locked lock(*this);
  wake_pending_readers_locked();
  if (!answer_pending_) return;
  answer_pending_ = false;
  const ngtcp2_tstamp now = now_locked();
  flush_locked(now);
  close_when_sent_locked(now);
}

void Connection::on_read_error_locked(int rv, ngtcp2_tstamp now) {
  if (rv == NGTCP2_ERR_DRAINING) {
    enter_draining_locked(now);
    return;
  }
  const CloseReason::Kind kind = established_ ? CloseReason::Kind::Error : CloseReason::Kind::HandshakeFailure;
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    destroy_locked(CloseReason{kind, false, 0, fmt::format("dropped: {}", ngtcp2_strerror(rv))});
    return;
  }
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  if (rv == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
    close_with_locked(error, CloseReason{kind, false, error.error_code, describe_tls_failure(session_.get(), session_ref_, alert)},
                      now);
    return;
  }
  if (handshake_failure_) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, kNoApplicationProtocol, nullptr, 0);
    close_with_locked(error, CloseReason{CloseReason::Kind::HandshakeFailure, false, error.error_code, *handshake_failure_},
                      now);
    return;
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
  close_with_locked(error, CloseReason{kind, false, error.error_code, ngtcp2_strerror(rv)}, now);
}

void Connection::fail_locked(int liberr, ngtcp2_tstamp now) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  const CloseReason::Kind kind = established_ ? CloseReason::Kind::Error : CloseReason::Kind::HandshakeFailure;
  close_with_locked(error, CloseReason{kind, false, error.error_code, ngtcp2_strerror(liberr)}, now);
}

void Connection::set_reason_locked(CloseReason reason) {
  if (close_reason_) return;
  // A server's failed handshake goes to the acceptor; a stray datagram that only looked like
  // an Initial was no handshake.
  if (is_server_ && !established_ && !stray_ && reason.kind == CloseReason::Kind::HandshakeFailure) {
    endpoint_->push_failed(reason);
  }
  close_reason_ = std::move(reason);
}

void Connection::close_with_locked(const ngtcp2_connection_close_error& error, CloseReason reason,
                                   ngtcp2_tstamp now) {
  if (state_ != State::Active) return;
  set_reason_locked(std::move(reason));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  close_packet_.resize(packet_size_);
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(), close_packet_.size(), &error, now);
  state_ = State::Closing;
  report_closing_locked();
  wake_all_locked();
  if (n <= 0) {
    // Nothing can be sent in this state (no keys yet): there is no peer to wait for.
    close_packet_.clear();
    destroy_locked(std::nullopt);
    return;
  }
  close_packet_.resize(static_cast<std::size_t>(n));
  local_ = socket_addr_of(ps.path.local);
  remote_ = socket_addr_of(ps.path.remote);
  send_packet_locked(close_packet_);
  counters_.packets_written.fetch_add(1, std::memory_order_relaxed);
  counters_.udp_tx_datagrams.fetch_add(1, std::memory_order_relaxed);
  counters_.udp_tx_bytes.fetch_add(close_packet_.size(), std::memory_order_relaxed);
  // The closing period: three probe timeouts to answer the peer's late packets.
  delete_at_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  arm_timer_locked();
}

void Connection::enter_draining_locked(ngtcp2_tstamp now) {
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn_, &error);
  CloseReason reason;
  reason.application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  reason.code = error.error_code;
  if (established_) {
    reason.kind = CloseReason::Kind::PeerClose;
    reason.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  } else {
    reason.kind = CloseReason::Kind::HandshakeFailure;
    reason.reason = describe_peer_close(error);
  }
  set_reason_locked(std::move(reason));
  state_ = State::Draining;
  report_closing_locked();
  wake_all_locked();
  delete_at_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  arm_timer_locked();
}

void Connection::destroy_locked(std::optional<CloseReason> reason) {
  if (state_ == State::Deleted) return;
  if (reason) set_reason_locked(std::move(*reason));
  set_reason_locked(CloseReason{CloseReason::Kind::Error, false, 0, "connection dropped"});
  state_ = State::Deleted;
  for (const CidKey& cid : cids_) endpoint_->unregister_cid(cid);
  cids_.clear();
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  session_.reset();
  for (auto& timer : timers_) timer.cancel();
  armed_.clear();
  for (auto& [id, stream] : streams_) {
    stream->rx.clear(chunks_);
    stream->lent_filled = 0;
    stream->tx.clear(chunks_);
  }
  tx_buffered_ = 0;
  dgram_tx_.clear();
  dgram_tx_bytes_ = 0;
  dgram_rx_.clear();
  dgram_rx_bytes_ = 0;
  wake_all_locked();
  // The endpoint may stop now; it no longer routes anything here.
  std::shared_ptr<EndpointCore> endpoint = std::move(endpoint_);
  endpoint->connection_gone(!closing_reported_);
}

void Connection::report_closing_locked() {
  // Only after a completed handshake: the closing period is then a few round trips. Before,
  // it is three initial probe timeouts (seconds), which a listener's end must not wait for.
  if (closing_reported_ || !handshake_completed_) return;
  closing_reported_ = true;
  endpoint_->connection_closing();
}

void Connection::wake_all_locked() {
  established_waiters_.wake_all();
  stream_accept_waiters_.wake_all();
  send_waiters_.wake_all();
  dgram_waiters_.wake_all();
  for (auto& [id, stream] : streams_) stream->readers.wake_all();
}

QError Connection::lost_locked() const {
  return QERR("connection lost: {}", close_reason_ ? fmt::format("{}", *close_reason_) : std::string("closed"));
}

void Connection::arm_timer_locked() {
  if (state_ == State::Deleted) return;
  ngtcp2_tstamp expiry = state_ == State::Active ? ngtcp2_conn_get_expiry(conn_) : delete_at_;
  if (state_ == State::Active && close_pending_) expiry = std::min(expiry, close_by_);
  if (state_ == State::Active && !expiring_ && expiry <= now_locked()) {
    // Due already, typically the pacing gap of the packets just written, which passed while
    // they were made: handled here and now, not by a timer round trip through another thread
    // that would hold back what waits to be sent. Once per call: what is due after that
    // goes to the timer.
    expiring_ = true;
    expire_locked(now_locked());
    expiring_ = false;
    return;
  }
  // While the window is full, the acknowledgement that frees it lets the data out, and the
  // flush after it handles what is due by then: a sooner deadline, mostly a pacing gap, would
  // only wake a timer that finds nothing to send. Packets are in flight (the window is full),
  // so either an acknowledgement comes or the probe timeout, a far deadline, fires.
  if (state_ == State::Active && ngtcp2_conn_get_cwnd_left(conn_) < packet_size_) {
    expiry = std::max(expiry, now_locked() + kWindowFullTimerFloor);
  }
  // An armed timer that fires no later than needed stays: firing early only costs a look at
  // the expiry, re-arming costs a system call on every packet. A sooner deadline takes the
  // other timer, so that the far one stays armed (TimerSlots).
  const std::optional<std::size_t> slot = armed_.arm(expiry);
  if (!slot) return;
  asio::steady_timer& timer = timers_[*slot];
  timer.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(expiry))));
  timer.async_wait([weak = weak_from_this(), index = *slot, expiry](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer(index, expiry);
  });
}

void Connection::on_timer(std::size_t slot, ngtcp2_tstamp armed) {
  Locked lock(*this);
  // A later arming replaced this one.
  if (state_ == State::Deleted || !armed_.fire(slot, armed)) return;
  const ngtcp2_tstamp now = now_locked();
  if (state_ != State::Active) {
    if (now >= delete_at_) {
      destroy_locked(std::nullopt);
    } else {
      arm_timer_locked();
    }
    return;
  }
  expire_locked(now);
}

void Connection::expire_locked(ngtcp2_tstamp now) {
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    destroy_locked(established_ ? CloseReason{CloseReason::Kind::IdleTimeout, false, 0, "idle timeout"}
                                : CloseReason{CloseReason::Kind::HandshakeFailure, false, 0, "idle timeout"});
    return;
  }
  if (rv != 0) {
    fail_locked(rv, now);
    return;
  }
  count_congestion_locked();
  flush_locked(now);
  close_when_sent_locked(now);
}

void Connection::flush_locked(ngtcp2_tstamp now) {
  if (state_ != State::Active) return;
  const std::size_t quantum = std::max(ngtcp2_conn_get_send_quantum(conn_), packet_size_);
  const std::size_t limit = std::clamp<std::size_t>(quantum / packet_size_, 1, kMaxBatch);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage batch_path;
  ngtcp2_path_storage_zero(&batch_path);
  ngtcp2_pkt_info pi{};
  std::size_t count = 0;
  std::size_t made = 0;
  for (;;) {
    // One send quantum.
    std::size_t written = 0;
    for (; written < limit; ++written) {
      std::uint8_t* dest = tx_buffer_.data() + count * packet_size_;
      const ngtcp2_ssize n = write_one_locked(dest, packet_size_, &ps.path, &pi, now);
      if (n < 0) {
        send_packets_locked(count, batch_path.path);
        fail_locked(static_cast<int>(n), now);
        return;
      }
      if (n == 0) break;
      counters_.packets_written.fetch_add(1, std::memory_order_relaxed);
      if (count > 0 && !ngtcp2_path_eq(&ps.path, &batch_path.path)) {
        // A packet for another path (a migrating peer) starts a batch of its own, at the front
        // of the next buffer: the current one leaves with its batch.
        const std::vector<std::uint8_t> moved(dest, dest + n);
        send_packets_locked(count, batch_path.path);
        std::copy(moved.begin(), moved.end(), tx_buffer_.begin());
        count = 0;
      }
      if (count == 0) ngtcp2_path_copy(&batch_path.path, &ps.path);
      tx_sizes_[count++] = static_cast<std::size_t>(n);
      if (count == batch_) {
        send_packets_locked(count, batch_path.path);
        count = 0;
      }
    }
    made += written;
    // Paced once the handshake is complete: before it, the pace would come from the initial
    // RTT guess of 333 ms and hold each handshake flight back by tens of milliseconds.
    if (!handshake_completed_) break;
    ngtcp2_conn_update_pkt_tx_time(conn_, now);
    // A quantum cut short: nothing more may leave now (no data, or the window is full).
    if (written < limit || made + limit > kPacedPassPackets) break;
    // The next quantum is due after the gap the pace asks for. A short gap is not worth a
    // timer: the next quantum is written now, at the real time (never a time moved ahead).
    now = now_locked();
    const ngtcp2_tstamp next = ngtcp2_conn_get_expiry(conn_);
    if (next > now && next - now >= kShortPacingGap) break;
  }
  send_packets_locked(count, batch_path.path);
  arm_timer_locked();
}

bool Connection::gated_locked() const {
  if (!settings_.cwnd_cap) return false;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.bytes_in_flight + stat.max_tx_udp_payload_size > *settings_.cwnd_cap;
}

void Connection::count_congestion_locked() {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (stat.congestion_recovery_start_ts == recovery_start_) return;
  recovery_start_ = stat.congestion_recovery_start_ts;
  if (recovery_start_ != UINT64_MAX) counters_.congestion_events.fetch_add(1, std::memory_order_relaxed);
}

void Connection::send_packets_locked(std::size_t count, const ngtcp2_path& path) {
  if (count == 0) return;
  OutBatch batch{endpoint_, {}, {}, count, packet_size_, socket_addr_of(path.local), socket_addr_of(path.remote)};
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    batch.sizes[i] = tx_sizes_[i];
    bytes += tx_sizes_[i];
  }
  {
    sync::MutexLock out(out_mutex_);
    batch.bytes = std::move(tx_buffer_);
    if (spare_tx_.empty()) {
      tx_buffer_.assign(packet_size_ * batch_, 0);
    } else {
      tx_buffer_ = std::move(spare_tx_.back());
      spare_tx_.pop_back();
    }
  }
  queue_batch_locked(std::move(batch));
  counters_.udp_tx_datagrams.fetch_add(count, std::memory_order_relaxed);
  counters_.udp_tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void Connection::send_packet_locked(std::span<const std::uint8_t> packet) {
  OutBatch batch{endpoint_, std::vector<std::uint8_t>(packet.begin(), packet.end()), {}, 1, packet.size(), local_,
                 remote_};
  batch.sizes[0] = packet.size();
  queue_batch_locked(std::move(batch));
}

void Connection::queue_batch_locked(OutBatch batch) {
  sync::MutexLock out(out_mutex_);
  outbox_.push_back(std::move(batch));
}

void Connection::send_outbox() {
  sync::UniqueMutexLock out(out_mutex_);
  // The thread sending now takes what was added meanwhile, in order.
  if (sending_) return;
  sending_ = true;
  while (!outbox_.empty()) {
    OutBatch batch = std::move(outbox_.front());
    outbox_.pop_front();
    out.unlock();
    std::array<std::span<const std::uint8_t>, kMaxBatch> packets;
    for (std::size_t i = 0; i < batch.count; ++i) {
      packets[i] = std::span<const std::uint8_t>(batch.bytes.data() + i * batch.stride, batch.sizes[i]);
    }
    batch.endpoint->send(std::span(packets.data(), batch.count), batch.src, batch.dst);
    out.lock();
    // Only whole packet buffers come back for reuse; a connection keeps a few.
    if (batch.bytes.size() == packet_size_ * batch_ && spare_tx_.size() < kSpareTxBuffers) {
      spare_tx_.push_back(std::move(batch.bytes));
    }
  }
  sending_ = false;
}

ngtcp2_ssize Connection::write_one_locked(std::uint8_t* dest, std::size_t destlen, ngtcp2_path* path,
                                          ngtcp2_pkt_info* pi, ngtcp2_tstamp now) {
  ++packet_gen_;
  // Gated packets still carry acknowledgements, control frames, probes and ngtcp2's own
  // retransmissions: holding those back would stall the peer.
  const bool gated = gated_locked();
  for (;;) {
    // Datagrams first: they carry what cannot wait.
    if (!gated && !dgram_tx_.empty()) {
      std::vector<std::uint8_t>& front = dgram_tx_.front();
      int accepted = 0;
      const ngtcp2_vec vec{front.data(), front.size()};
      const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, path, pi, dest, destlen, &accepted,
                                                         NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, now);
      if (accepted != 0 || n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        // Sent, or refused for good (the peer's limits changed): it leaves the queue either way.
        if (accepted != 0) counters_.datagram_frames_tx.fetch_add(1, std::memory_order_relaxed);
        dgram_tx_bytes_ -= front.size();
        recycle_locked(std::move(front));
        dgram_tx_.pop_front();
      }
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      if (n != 0 || accepted != 0) return n;
      // Congestion or amplification limit: the packet gets nothing else either.
      return 0;
    }
    // Then the streams in strict order.
    StreamState* chosen = nullptr;
    for (StreamState* stream : gated ? std::span<StreamState* const>() : std::span<StreamState* const>(send_order_)) {
      const bool has_data = stream->sent < stream->tx.end();
      const bool has_fin = stream->fin_requested && !stream->fin_sent;
      if (!stream->closed && !stream->stop_code && (has_data || has_fin) && stream->blocked_in_packet != packet_gen_) {
        chosen = stream;
        break;
      }
    }
    if (chosen == nullptr) {
      return ngtcp2_conn_writev_stream(conn_, path, pi, dest, destlen, nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1,
                                       nullptr, 0, now);
    }
    std::array<std::span<const std::uint8_t>, 8> parts;
    std::array<ngtcp2_vec, 8> vecs;
    const std::size_t nparts = chosen->tx.pieces(chosen->sent, parts);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < nparts; ++i) {
      vecs[i] = ngtcp2_vec{const_cast<std::uint8_t*>(parts[i].data()), parts[i].size()};
      total += parts[i].size();
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    const bool to_end = chosen->sent + total == chosen->tx.end();
    if (chosen->fin_requested && to_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize datalen = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, path, pi, dest, destlen, &datalen, flags, chosen->id,
                                                     vecs.data(), nparts, now);
    if (datalen >= 0) {
      chosen->sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && static_cast<std::uint64_t>(datalen) == total) {
        chosen->fin_sent = true;
      }
      if (datalen > 0 || chosen->fin_sent) counters_.stream_frames_tx.fetch_add(1, std::memory_order_relaxed);
    }
    if (n == NGTCP2_ERR_WRITE_MORE) {
      // Nothing taken means the packet is full for this stream.
      if (datalen <= 0) chosen->blocked_in_packet = packet_gen_;
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      chosen->blocked_in_packet = packet_gen_;
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The stream is gone: what it holds will never be acknowledged.
      chosen->closed = true;
      release_tx_locked(*chosen, chosen->tx.end());
      continue;
    }
    return n;
  }
}

asio::awaitable<QResult<void>> Connection::established() {
  const auto ec = co_await established_waiters_.async_wait(
      mutex_, shared_from_this(), [this]() QUREL_REQUIRES(mutex_) { return established_ || !active_locked(); });
  Lock lock(mutex_);
  if (established_ && active_locked()) co_return QResult<void>();
  if (!active_locked()) co_return std::unexpected(QERR("{}", *close_reason_));
  co_return std::unexpected(QError(ec.message()));
}

SocketAddr Connection::local_addr() const {
  Lock lock(mutex_);
  return local_;
}

SocketAddr Connection::remote_addr() const {
  Lock lock(mutex_);
  return remote_;
}

QResult<std::optional<std::string>> Connection::negotiated_alpn() const {
  Lock lock(mutex_);
  if (!handshake_completed_) return std::unexpected(QError("No handshake data"));
  return alpn_;
}

std::optional<std::vector<std::vector<std::uint8_t>>> Connection::peer_certificates() const {
  Lock lock(mutex_);
  return peer_chain_;
}

std::optional<CloseReason> Connection::close_reason() const {
  Lock lock(mutex_);
  return close_reason_;
}

bool Connection::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  Locked lock(*this);
  if (!active_locked()) return false;
  const ngtcp2_tstamp now = now_locked();
  set_reason_locked(CloseReason{CloseReason::Kind::LocalClose, true, code, ""});
  close_pending_ = true;
  report_closing_locked();
  close_code_ = code;
  close_text_.assign(reason.begin(), reason.end());
  // Stream data already written leaves first: a CONNECTION_CLOSE would discard what is
  // unsent or unacknowledged. The wait is bounded like the closing period that follows.
  close_by_ = handshake_completed_ ? now + 3 * ngtcp2_conn_get_pto(conn_) : now;
  wake_all_locked();
  flush_locked(now);
  close_when_sent_locked(now);
  return true;
}

void Connection::close_when_sent_locked(ngtcp2_tstamp now) {
  if (!close_pending_ || state_ != State::Active) return;
  if (tx_buffered_ > 0 && now < close_by_) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(&error, close_code_, close_text_.data(), close_text_.size());
  close_with_locked(error, CloseReason{CloseReason::Kind::LocalClose, true, close_code_, ""}, now);
}

ConnCounters Connection::counters() const {
  const auto get = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  return ConnCounters{get(counters_.udp_tx_datagrams),   get(counters_.udp_tx_bytes),
                      get(counters_.udp_rx_datagrams),   get(counters_.udp_rx_bytes),
                      get(counters_.packets_written),    get(counters_.datagram_frames_tx),
                      get(counters_.datagram_frames_rx), get(counters_.stream_frames_tx),
                      get(counters_.stream_data_rx),     get(counters_.congestion_events)};
}

PathStats Connection::path_stats() const {
  Lock lock(mutex_);
  if (conn_ == nullptr) return {};
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  std::uint64_t lost = lost_datagrams_;
  for (const auto& [id, stream] : streams_) {
    if (!stream->closed) lost += ngtcp2_conn_get_stream_loss_count(conn_, id);
  }
  const std::uint64_t cwnd = settings_.cwnd_cap ? std::min(stat.cwnd, *settings_.cwnd_cap) : stat.cwnd;
  return PathStats{stat.smoothed_rtt, cwnd, stat.bytes_in_flight, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_),
                   lost};
}

int Connection::on_lost_datagram() {
  ++lost_datagrams_;
  return 0;
}

int Connection::on_handshake_completed() {
  handshake_completed_ = true;
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session_.get(), &selected) != 0) {
    handshake_failure_ = "no application protocol was agreed";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::string name(reinterpret_cast<const char*>(selected.data), selected.size);
  if (std::find(offered_alpn_.begin(), offered_alpn_.end(), name) == offered_alpn_.end()) {
    handshake_failure_ = "the agreed application protocol was not offered";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  alpn_ = std::move(name);
  unsigned count = 0;
  if (const gnutls_datum_t* peers = gnutls_certificate_get_peers(session_.get(), &count); peers != nullptr) {
    std::vector<std::vector<std::uint8_t>> chain;
    for (unsigned i = 0; i < count; ++i) chain.emplace_back(peers[i].data, peers[i].data + peers[i].size);
    peer_chain_ = std::move(chain);
  }
  if (is_server_) {
    // A server's handshake is confirmed once complete.
    established_ = true;
    if (!endpoint_->push_accepted(shared_from_this())) close_after_read_ = true;
    established_waiters_.wake_all();
  }
  return 0;
}

int Connection::on_handshake_confirmed() {
  established_ = true;
  established_waiters_.wake_all();
  return 0;
}

int Connection::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  fill_random(cid->data, len);
  cid->datalen = len;
  const auto secret = EndpointCore::reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cids_.push_back(CidKey::of(*cid));
  endpoint_->register_cid(cids_.back(), shared_from_this());
  return 0;
}

int Connection::on_remove_connection_id(const ngtcp2_cid* cid) {
  const CidKey key = CidKey::of(*cid);
  cids_.erase(std::remove(cids_.begin(), cids_.end(), key), cids_.end());
  endpoint_->unregister_cid(key);
  return 0;
}

ConnHandle::~ConnHandle() {
  static constexpr std::uint8_t kReason[] = {0};
  conn_->close(0, kReason);
}

}  // namespace qurel::links::quic::detail
