#include "manager.hpp"

#include <qurel/config/config.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/shm/shm_client_storage.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/transport/transport_event_handler.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "unicast/establishment/handshake.hpp"

namespace qurel::transport {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::array<links::LinkKind, 7> kAllProtocols = {
    links::LinkKind::Quic, links::LinkKind::QuicDatagram, links::LinkKind::Tcp,           links::LinkKind::Tls,
    links::LinkKind::Udp,  links::LinkKind::Ws,           links::LinkKind::UnixsockStream,
};

// Configuration numbers are unsigned 64-bit; a duration too long to represent is no bound.
milliseconds millis_from(std::uint64_t ms) {
  if (ms > static_cast<std::uint64_t>(milliseconds::max().count())) return milliseconds::max();
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

nanoseconds nanos_from_millis(std::uint64_t ms) {
  constexpr auto kLimit = static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000);
  if (ms > kLimit) return nanoseconds::max();
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

// The congestion waits: a negative count of microseconds means no bound.
nanoseconds nanos_from_signed_micros(std::int64_t us) {
  if (us < 0 || us > nanoseconds::max().count() / 1000) return nanoseconds::max();
  return std::chrono::microseconds(us);
}

QResult<void> check_keep_alive(std::uint32_t keep_alive) {
  if (keep_alive == 0) {
    return std::unexpected(QERR(
        "Invalid transport/link/tx/keep_alive: the keep-alive count must be at least 1 (the lease is divided by it)"));
  }
  return {};
}

std::vector<links::LinkKind> kinds_of(const std::vector<std::string>& names) {
  std::vector<links::LinkKind> kinds;
  for (const std::string& name : names) {
    if (name == "tcp") {
      kinds.push_back(links::LinkKind::Tcp);
    } else if (name == "udp") {
      kinds.push_back(links::LinkKind::Udp);
    } else if (name == "tls") {
      kinds.push_back(links::LinkKind::Tls);
    } else if (name == "ws") {
      kinds.push_back(links::LinkKind::Ws);
    } else if (name == "unixsock-stream") {
      kinds.push_back(links::LinkKind::UnixsockStream);
    } else if (name == "quic") {
      kinds.push_back(links::LinkKind::Quic);
      kinds.push_back(links::LinkKind::QuicDatagram);
    }
  }
  return kinds;
}

// The configurators' errors in kind order (their table is unordered).
QError link_config_errors(const std::unordered_map<links::LinkKind, QError>& errors) {
  std::vector<links::LinkKind> kinds;
  for (const auto& [kind, error] : errors) kinds.push_back(kind);
  std::sort(kinds.begin(), kinds.end());
  std::string text = "Some protocols reported configuration errors:\r\n";
  for (links::LinkKind kind : kinds) fmt::format_to(std::back_inserter(text), "\t{}: {}\r\n", kind, errors.at(kind).message());
  return QError(std::move(text));
}

}  // namespace

std::string protocols_text(const std::vector<links::LinkKind>& protocols) {
  return fmt::format("[{}]", fmt::join(protocols, ", "));
}

// ---- TransportManagerBuilderUnicast ----

TransportManagerBuilderUnicast::TransportManagerBuilderUnicast() : values_(std::make_unique<Values>()) {}
TransportManagerBuilderUnicast::TransportManagerBuilderUnicast(const TransportManagerBuilderUnicast& other)
    : values_(std::make_unique<Values>(*other.values_)) {}
TransportManagerBuilderUnicast::TransportManagerBuilderUnicast(TransportManagerBuilderUnicast&& other) noexcept =
    default;
TransportManagerBuilderUnicast& TransportManagerBuilderUnicast::operator=(const TransportManagerBuilderUnicast& other) {
  values_ = std::make_unique<Values>(*other.values_);
  return *this;
}
TransportManagerBuilderUnicast& TransportManagerBuilderUnicast::operator=(
    TransportManagerBuilderUnicast&& other) noexcept = default;
TransportManagerBuilderUnicast::~TransportManagerBuilderUnicast() = default;

TransportManagerBuilderUnicast TransportManagerBuilderUnicast::authenticator(establishment::ext::auth::Auth auth) && {
  values_->authenticator = std::move(auth);
  return std::move(*this);
}

asio::awaitable<QResult<TransportManagerBuilderUnicast>> TransportManagerBuilderUnicast::from_config(
    const config::Config& config) {
  TransportManagerBuilderUnicast builder;
  TransportManagerConfigUnicast& c = builder.values_->config;
  const config::LinkTxConf& tx = config.transport.link.tx;
  const config::TransportUnicastConf& unicast = config.transport.unicast;
  c.lease = millis_from(tx.lease);
  // The count is a 32-bit number to the transports; what the low bits hold is what counts.
  c.keep_alive = static_cast<std::uint32_t>(tx.keep_alive);
  if (QResult<void> checked = check_keep_alive(c.keep_alive); !checked) co_return std::unexpected(checked.error());
  c.open_timeout = millis_from(unicast.open_timeout);
  c.accept_timeout = millis_from(unicast.accept_timeout);
  c.accept_pending = unicast.accept_pending;
  c.accept_source_share = unicast.accept_source_share;
  c.max_sessions = unicast.max_sessions;
  c.is_qos = unicast.qos.enabled;
  c.is_lowlatency = unicast.lowlatency;
  c.max_links = unicast.max_links;
  config::AuthConf auth_conf = config.transport.auth;
  QResult<establishment::ext::auth::Auth> auth = co_await establishment::ext::auth::Auth::from_config(std::move(auth_conf));
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  builder = std::move(builder).authenticator(std::move(*auth));
  builder.values_->config.is_compression = unicast.compression.enabled;
  co_return builder;
}

QResult<TransportManagerUnicastParts> TransportManagerBuilderUnicast::build() && {
  const TransportManagerConfigUnicast& c = values_->config;
  if (c.is_qos && c.is_lowlatency) return std::unexpected(QERR("'qos' and 'lowlatency' options are incompatible"));
  if (!config::is_source_share(c.accept_source_share)) {
    return std::unexpected(
        QERR("Invalid transport/unicast/accept_source_share: {} (a percentage of accept_pending, "
             "1 to 100)",
             c.accept_source_share));
  }
  QTRY(check_keep_alive(c.keep_alive));
  TransportManagerStateUnicast state;
  state.multilink =
      std::make_shared<const establishment::ext::MultiLink>(QTRY(values_->make_multilink(c.max_links > 1)));
  state.authenticator = std::move(values_->authenticator);
  return TransportManagerUnicastParts{c, std::move(state)};
}

// ---- TransportManagerBuilder ----

TransportManagerBuilder::TransportManagerBuilder() : values_(std::make_unique<Values>()) {}
TransportManagerBuilder::TransportManagerBuilder(const TransportManagerBuilder& other)
    : values_(std::make_unique<Values>(*other.values_)) {}
TransportManagerBuilder::TransportManagerBuilder(TransportManagerBuilder&& other) noexcept = default;
TransportManagerBuilder& TransportManagerBuilder::operator=(const TransportManagerBuilder& other) {
  values_ = std::make_unique<Values>(*other.values_);
  return *this;
}
TransportManagerBuilder& TransportManagerBuilder::operator=(TransportManagerBuilder&& other) noexcept = default;
TransportManagerBuilder::~TransportManagerBuilder() = default;

TransportManagerBuilder TransportManagerBuilder::shm_reader(std::shared_ptr<qurel::shm::ShmClientStorage> clients) && {
  values_->shm_reader = std::move(clients);
  return std::move(*this);
}

TransportManagerBuilder TransportManagerBuilder::region_name(std::optional<std::string> name) && {
  values_->config.region_name = std::move(name);
  return std::move(*this);
}

TransportManagerBuilder TransportManagerBuilder::link_configs(std::map<links::LinkKind, std::string> configs) && {
  values_->config.link_configs = std::move(configs);
  return std::move(*this);
}

TransportManagerBuilder TransportManagerBuilder::unicast(TransportManagerBuilderUnicast unicast) && {
  values_->unicast = std::move(unicast);
  return std::move(*this);
}

TransportManagerBuilder TransportManagerBuilder::bound_callback(BoundCallback callback) && {
  values_->config.bound_callback = std::make_shared<BoundCallback>(std::move(callback));
  return std::move(*this);
}

TransportManagerBuilder TransportManagerBuilder::protocols(std::optional<std::vector<std::string>> names) && {
  if (names) {
    values_->protocols = kinds_of(*names);
  } else {
    values_->protocols.reset();
  }
  return std::move(*this);
}

asio::awaitable<QResult<TransportManagerBuilder>> TransportManagerBuilder::from_config(
    const config::ExpandedConfig& expanded) {
  const config::Config& config = expanded.config();
  const config::TransportLinkConf& link = config.transport.link;
  const config::LinkTxConf& tx = link.tx;
  TransportManagerBuilder builder = TransportManager::builder();
  TransportManagerConfig& c = builder.values_->config;
  c.qid = expanded.id();
  c.whatami = expanded.mode();
  // A tree read from text has been checked; one built in code has not, and the transports
  // cannot be built with these values.
  if (tx.sequence_number_resolution == protocol::Bits::U64) {
    co_return std::unexpected(QERR(
        "Invalid transport/link/tx/sequence_number_resolution: 64-bit sequence numbers are not supported"));
  }
  c.resolution = protocol::Resolution::from_u8(0x08 | static_cast<std::uint8_t>(tx.sequence_number_resolution));
  if (!tx.queue.size.is_valid()) {
    co_return std::unexpected(QERR("Invalid transport/link/tx/queue/size: every queue size must lie in {}..{}",
                                   config::QueueSizeConf::kMin, config::QueueSizeConf::kMax));
  }
  if (tx.batch_size < establishment::min_batch_size()) {
    co_return std::unexpected(
        QERR("Invalid transport/link/tx/batch_size: {} bytes cannot carry a message (at least {})", tx.batch_size,
             establishment::min_batch_size()));
  }
  c.batch_size = tx.batch_size;
  c.batching = tx.queue.batching.enabled;
  c.batching_time_limit = nanos_from_millis(tx.queue.batching.time_limit);
  c.wait_before_drop = {nanos_from_signed_micros(tx.queue.congestion_control.drop.wait_before_drop),
                        nanos_from_signed_micros(tx.queue.congestion_control.drop.max_wait_before_drop_fragments)};
  c.wait_before_close = nanos_from_signed_micros(tx.queue.congestion_control.block.wait_before_close);
  const auto sizes = tx.queue.size.as_array();
  std::copy(sizes.begin(), sizes.end(), c.queue_size.begin());
  c.max_message_size = link.rx.max_message_size;
  c.rx_buffer_size = link.rx.buffer_size;
  c.best_effort_reorder_window = link.rx.best_effort_reorder_window;
  c.queue_alloc_mode = tx.queue.allocation.mode;
  c.tx_threads = tx.threads;
  builder = std::move(builder).protocols(link.protocols);
  std::optional<std::string> region;
  if (config.region_name) region = std::string(config.region_name->as_str());
  builder = std::move(builder).region_name(std::move(region));
  builder.values_->shm = config.transport.shared_memory;

  links::LinkConfigurations configurations = links::LinkConfigurator::configurations(link);
  if (!configurations.errors.empty()) co_return std::unexpected(link_config_errors(configurations.errors));
  builder = std::move(builder).link_configs({configurations.configs.begin(), configurations.configs.end()});

  QResult<TransportManagerBuilderUnicast> unicast = co_await TransportManagerBuilderUnicast::from_config(config);
  if (!unicast) co_return std::unexpected(std::move(unicast.error()));
  builder = std::move(builder).unicast(std::move(*unicast));
  builder.values_->multicast = TransportManagerBuilderMulticast::from_config(std::move(builder.values_->multicast), config);
  co_return builder;
}

QResult<TransportManager> TransportManagerBuilder::build(std::shared_ptr<TransportEventHandler> handler) && {
  QResult<crypto::ChaCha20Generator> prng = crypto::ChaCha20Generator::from_entropy();
  if (!prng) return std::unexpected(QERR("from_entropy failed: {}", prng.error().message()));
  std::optional<ShmContext> shm = QTRY(values_->make_shm_context(values_->shm, std::move(values_->shm_reader)));
  TransportManagerUnicastParts unicast = QTRY(std::move(values_->unicast).build());

  TransportManagerConfig config = std::move(values_->config);
  config.unicast = unicast.config;
  config.protocols = values_->protocols ? *values_->protocols
                                        : std::vector<links::LinkKind>(kAllProtocols.begin(), kAllProtocols.end());
  config.handler = std::move(handler);
  auto [multicast_settings, multicast_state] = std::move(values_->multicast).build();
  config.multicast = multicast_settings;
  TransportManagerState state{std::move(unicast.state), std::move(shm), std::move(multicast_state)};
  return start_manager(std::move(config), std::move(state), std::move(*prng), values_->accept_links);
}

// ---- TransportManager ----

TransportManagerInner::TransportManagerInner(std::shared_ptr<const TransportManagerConfig> config_,
                                             TransportManagerState state_, crypto::ChaCha20Generator prng_,
                                             crypto::BlockCipher cipher_,
                                             std::pair<links::NewLinkSender, links::NewLinkReceiver> channel)
    : config(std::move(config_)),
      state(std::move(state_)),
      cipher(std::move(cipher_)),
      new_unicast_link_sender(std::move(channel.first)),
      prng(std::move(prng_)),
      new_unicast_link_receiver_(std::move(channel.second)) {}

std::optional<links::NewLinkReceiver> TransportManagerInner::take_new_link_receiver() {
  sync::MutexLock lock(receiver_mutex_);
  return std::exchange(new_unicast_link_receiver_, std::nullopt);
}

TransportManager start_manager(TransportManagerConfig config, TransportManagerState state,
                               crypto::ChaCha20Generator prng, bool accept_links) {
  std::array<std::uint8_t, crypto::BlockCipher::key_size> key{};
  prng.fill(key);
  crypto::BlockCipher cipher = crypto::BlockCipher::create(key);
  std::fill(key.begin(), key.end(), std::uint8_t{0});
  // The handshakes run the crypto library on the pools' threads; its exit hook (registered
  // when the cipher was made) must find those threads ended, or their state is never freed.
  runtime::stop_pools_first_at_exit();
  const TransportManagerConfigUnicast& unicast = config.unicast;
  state.unicast.incoming = std::make_shared<PendingAccepts>(
      unicast.accept_pending, places_per_source(unicast.accept_pending, unicast.accept_source_share));
  auto inner = std::make_shared<TransportManagerInner>(std::make_shared<const TransportManagerConfig>(std::move(config)),
                                                       std::move(state), std::move(prng), std::move(cipher),
                                                       links::make_new_link_channel());
  if (accept_links) {
    std::optional<links::NewLinkReceiver> receiver = inner->take_new_link_receiver();
    std::weak_ptr<TransportManagerInner> manager = inner;
    auto accepting = accept_new_links(std::move(manager), std::move(*receiver),
                                      inner->task_controller->get_cancellation_token());
    inner->task_controller->spawn_with_rt(runtime::QRuntime::Net, std::move(accepting));
  }
  return TransportManagerAccess::handle(std::move(inner));
}

// The table's operations run on a reference of their own: a caller may let its handle go
// before awaiting.
namespace {

asio::awaitable<std::optional<TransportUnicast>> find_transport(std::shared_ptr<TransportUnicastTable> table,
                                                                protocol::QurelIdProto qid) {
  co_return co_await table->get_transport_unicast(qid);
}

asio::awaitable<std::vector<TransportUnicast>> list_transports(std::shared_ptr<TransportUnicastTable> table) {
  co_return co_await table->get_transports_unicast();
}

asio::awaitable<QResult<void>> remove_transport(std::shared_ptr<TransportUnicastTable> table,
                                                protocol::QurelIdProto qid) {
  co_return co_await table->del_transport_unicast(qid, nullptr);
}

}  // namespace

asio::awaitable<std::optional<TransportUnicast>> TransportManager::get_transport_unicast(
    protocol::QurelIdProto qid) const {
  return find_transport(inner_->state.unicast.transports, qid);
}

asio::awaitable<std::vector<TransportUnicast>> TransportManager::get_transports_unicast() const {
  return list_transports(inner_->state.unicast.transports);
}

std::vector<TransportUnicast> TransportManager::get_transports_unicast_blocking() const {
  return inner_->state.unicast.transports->get_transports_unicast_blocking();
}

asio::awaitable<QResult<void>> TransportManager::del_transport_unicast(protocol::QurelIdProto qid) const {
  return remove_transport(inner_->state.unicast.transports, qid);
}

asio::awaitable<std::vector<TransportMulticast>> TransportManager::get_transports_multicast() const {
  return transport::get_transports_multicast(inner_->state.multicast);
}

std::vector<TransportMulticast> TransportManager::get_transports_multicast_blocking() const {
  return runtime::block_in_place(runtime::QRuntime::Net, transport::get_transports_multicast(inner_->state.multicast));
}

asio::awaitable<QResult<void>> TransportManager::del_transport_multicast(protocol::Locator locator) const {
  return transport::del_transport_multicast(inner_->state.multicast, std::move(locator));
}

}  // namespace qurel::transport
