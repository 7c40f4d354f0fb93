#include <velko/core/control.hpp>
#include <velko/core/session.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/log/log.hpp>
#include <qurel/sync/recv_until.hpp>

namespace velko::core {

namespace asio = qurel::asio;

namespace detail {

// What a publisher seals and stamps with.
struct PublisherState {
  qurel::Publisher publisher;
  // The resolved key: the sealed topic.
  std::string key;
  std::optional<E2eCipher> cipher;
  // For a control key on a session with a time sync.
  std::optional<TimeSync> stamping;
  qurel::protocol::QurelIdProto node_id;
};

// What a FIFO subscriber's receives read, shared with the receives in flight.
struct ReceiveState {
  qurel::FifoChannelHandler<qurel::Sample> fifo;
  std::shared_ptr<const std::string> prefix;
  std::optional<TimeSync> time_sync;
  std::optional<E2eCipher> cipher;
};

namespace session_operations {

constexpr const char* kLog = "velko_core::session";

// The stale-control test by `time_sync`, read now. A sample without timestamp (the common
// case) costs no clock reading.
bool stale(const std::optional<TimeSync>& time_sync, const qurel::Sample& sample) {
  if (!time_sync || !sample.timestamp || !time_sync->synced()) return false;
  return control::is_stale_control_sample(sample, time_sync->fabric_now_us());
}

asio::awaitable<Result<Sample>> receive(std::shared_ptr<const ReceiveState> state) {
  for (;;) {
    auto sample = co_await state->fifo.recv_async();
    if (!sample) co_return std::unexpected(Error(sample.error()));
    if (stale(state->time_sync, *sample)) continue;
    co_return Sample::from_qurel(*sample, *state->prefix, state->cipher);
  }
}

// One receive of a subscriber, for recv_until. A named callable: g++ 12 miscounts the
// references of a shared_ptr that a lambda inside a coroutine copies from its parameter.
struct ReceiveOnce {
  std::shared_ptr<const ReceiveState> state;
  asio::awaitable<Result<Sample>> operator()() const { return receive(state); }
};

asio::awaitable<Result<Sample>> receive_until(ReceiveOnce once, std::chrono::steady_clock::time_point deadline) {
  auto received = co_await qurel::sync::recv_until(std::move(once), deadline);
  if (!received) co_return std::unexpected(Error::timeout());
  co_return std::move(*received);
}

Error stack_error(const qurel::QError& error) { return Error(error); }

}  // namespace session_operations
}  // namespace detail

namespace ops = detail::session_operations;

Result<Sample> Sample::from_qurel(const qurel::Sample& sample, std::string_view prefix,
                                  const std::optional<E2eCipher>& cipher) {
  const std::string_view full = sample.key_expr.as_str();
  Sample out;
  out.key = full.starts_with(prefix) ? full.substr(prefix.size()) : full;
  out.is_delete = sample.kind == qurel::SampleKind::Delete;
  if (!out.is_delete) {
    const auto bytes = sample.payload.to_bytes();
    if (cipher) {
      auto opened = cipher->open(full, bytes.bytes());
      if (!opened) return std::unexpected(std::move(opened.error()));
      out.payload = std::move(*opened);
    } else {
      out.payload.assign(bytes.bytes().begin(), bytes.bytes().end());
    }
  }
  if (sample.timestamp) out.timestamp_us = sample.timestamp->time.to_unix_us();
  return out;
}

namespace session {

Result<qurel::QBytes> outbound_payload(const std::optional<E2eCipher>& cipher, std::string_view key,
                                       qurel::QBytes payload) {
  if (!cipher) return payload;
  const auto bytes = payload.to_bytes();
  auto sealed = cipher->seal(key, bytes.bytes());
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return qurel::QBytes(std::move(*sealed));
}

}  // namespace session

std::string Session::resolve(std::string_view key) const {
  if (key.starts_with("velko/")) return std::string(key);
  std::string full;
  full.reserve(prefix_->size() + key.size());
  full.append(*prefix_).append(key);
  return full;
}

std::optional<qurel::protocol::Timestamp> Session::control_timestamp(std::string_view key) const {
  if (!time_sync_ || !control::is_control_key(key)) return std::nullopt;
  return time_sync_->timestamp(stack_session_.qid());
}

std::uint64_t Session::fabric_now_us() const {
  return time_sync_ ? time_sync_->fabric_now_us() : time_sync::local_us();
}

std::optional<std::uint64_t> Session::relay_rtt_us() const {
  if (!time_sync_ || !time_sync_->synced()) return std::nullopt;
  const std::int64_t rtt = time_sync_->best_rtt_us();
  if (rtt <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(rtt);
}

Result<void> Session::put(std::string_view key, qurel::QBytes payload, PutOptions options) const {
  std::string full = resolve(key);
  auto sent = session::outbound_payload(e2e_, full, std::move(payload));
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto stamp = control_timestamp(full);
  auto done = stack_session_.put(qurel::KeyExpr::try_from(std::move(full)), std::move(*sent))
                  .priority(options.priority)
                  .express(options.express)
                  .congestion_control(options.reliable ? qurel::CongestionControl::Block : qurel::CongestionControl::Drop)
                  .reliability(qurel::Reliability::Reliable)
                  .allowed_destination(qurel::Locality::Any)
                  .timestamp(std::move(stamp))
                  .wait();
  if (!done) return std::unexpected(ops::stack_error(done.error()));
  return {};
}

Result<Publisher> Session::publisher(std::string_view key, PublisherOptions options) const {
  std::string full = resolve(key);
  auto declared = stack_session_.declare_publisher(qurel::KeyExpr::try_from(std::string_view(full)))
                      .with_priority(options.priority)
                      .with_express(options.express)
                      .with_reliability(options.reliable ? qurel::Reliability::Reliable : qurel::Reliability::BestEffort)
                      .with_congestion_control(options.congestion_control)
                      .allowed_destination(qurel::Locality::Any)
                      .wait();
  if (!declared) return std::unexpected(ops::stack_error(declared.error()));
  std::optional<TimeSync> stamping;
  if (time_sync_ && control::is_control_key(full)) stamping = time_sync_;
  return Publisher(std::make_unique<detail::PublisherState>(detail::PublisherState{
      .publisher = std::move(*declared),
      .key = e2e_ ? std::move(full) : std::string(),
      .cipher = e2e_,
      .stamping = std::move(stamping),
      .node_id = stack_session_.qid()}));
}

Result<Subscriber> Session::subscribe(std::string_view key) const {
  auto declared = stack_session_.declare_subscriber(qurel::KeyExpr::try_from(resolve(key)))
                      .with(qurel::FifoChannel{})
                      .allowed_origin(qurel::Locality::Any)
                      .wait();
  if (!declared) return std::unexpected(ops::stack_error(declared.error()));
  auto state = std::make_shared<const detail::ReceiveState>(
      detail::ReceiveState{.fifo = *declared->handler(), .prefix = prefix_, .time_sync = time_sync_, .cipher = e2e_});
  return Subscriber(std::make_unique<qurel::Subscriber>(std::move(*declared)), std::move(state));
}

Result<CallbackSubscriber> Session::subscribe_with(std::string_view key, std::function<void(Sample)> callback) const {
  // On the delivery threads: no lock of its own and no wait (the time sync's readers are
  // atomic loads).
  auto convert = [prefix = prefix_, time_sync = time_sync_, cipher = e2e_,
                  callback = std::move(callback)](qurel::Sample sample) {
    if (ops::stale(time_sync, sample)) return;
    auto converted = Sample::from_qurel(sample, *prefix, cipher);
    if (!converted) {
      QLOG(warn, ops::kLog, "dropping payload that failed e2e authentication: {}", converted.error());
      return;
    }
    callback(std::move(*converted));
  };
  auto declared = stack_session_.declare_subscriber(qurel::KeyExpr::try_from(resolve(key)))
                      .callback(std::move(convert))
                      .allowed_origin(qurel::Locality::Any)
                      .wait();
  if (!declared) return std::unexpected(ops::stack_error(declared.error()));
  return CallbackSubscriber(std::make_unique<qurel::Subscriber>(std::move(*declared)));
}

Publisher::Publisher(std::unique_ptr<detail::PublisherState> state) : state_(std::move(state)) {}
Publisher::Publisher(Publisher&&) noexcept = default;
Publisher& Publisher::operator=(Publisher&&) noexcept = default;
Publisher::~Publisher() = default;

Result<void> Publisher::put(qurel::QBytes payload) const {
  auto sent = session::outbound_payload(state_->cipher, state_->key, std::move(payload));
  if (!sent) return std::unexpected(std::move(sent.error()));
  std::optional<qurel::protocol::Timestamp> stamp;
  if (state_->stamping) stamp = state_->stamping->timestamp(state_->node_id);
  auto done = state_->publisher.put(std::move(*sent)).timestamp(std::move(stamp)).wait();
  if (!done) return std::unexpected(ops::stack_error(done.error()));
  return {};
}

Result<void> Publisher::undeclare() {
  auto done = std::move(state_->publisher).undeclare().wait();
  if (!done) return std::unexpected(ops::stack_error(done.error()));
  return {};
}

Subscriber::Subscriber(std::unique_ptr<qurel::Subscriber> subscriber, std::shared_ptr<const detail::ReceiveState> state)
    : subscriber_(std::move(subscriber)), state_(std::move(state)) {}
Subscriber::Subscriber(Subscriber&&) noexcept = default;
Subscriber& Subscriber::operator=(Subscriber&&) noexcept = default;
Subscriber::~Subscriber() = default;

asio::awaitable<Result<Sample>> Subscriber::recv() const { return ops::receive(state_); }

asio::awaitable<Result<Sample>> Subscriber::recv_for(std::chrono::steady_clock::duration limit) const {
  return ops::receive_until(ops::ReceiveOnce{state_}, std::chrono::steady_clock::now() + limit);
}

Result<std::optional<Sample>> Subscriber::try_recv() const {
  for (;;) {
    auto taken = state_->fifo.try_recv();
    if (!taken) return std::unexpected(ops::stack_error(taken.error()));
    if (!*taken) return std::optional<Sample>();
    if (ops::stale(state_->time_sync, **taken)) continue;
    auto converted = Sample::from_qurel(**taken, *state_->prefix, state_->cipher);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return std::optional<Sample>(std::move(*converted));
  }
}

bool Subscriber::is_stale_control(const qurel::Sample& sample) const { return ops::stale(state_->time_sync, sample); }

Result<void> Subscriber::undeclare() {
  auto done = std::move(*subscriber_).undeclare();
  if (!done) return std::unexpected(ops::stack_error(done.error()));
  return {};
}

CallbackSubscriber::CallbackSubscriber(std::unique_ptr<qurel::Subscriber> subscriber)
    : subscriber_(std::move(subscriber)) {}
CallbackSubscriber::CallbackSubscriber(CallbackSubscriber&&) noexcept = default;
CallbackSubscriber& CallbackSubscriber::operator=(CallbackSubscriber&&) noexcept = default;
CallbackSubscriber::~CallbackSubscriber() = default;

Result<void> CallbackSubscriber::undeclare() {
  auto done = std::move(*subscriber_).undeclare();
  if (!done) return std::unexpected(ops::stack_error(done.error()));
  return {};
}

}  // namespace velko::core
