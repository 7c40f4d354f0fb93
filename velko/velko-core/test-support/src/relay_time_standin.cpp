#include <velko/core/test_support/relay_time_standin.hpp>

#include <velko/core/internal/sync_core.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace velko::core::test_support {

namespace asio = boost::asio;

namespace {

using velko::core::internal::decode_ping;
using velko::core::internal::PingFields;

constexpr std::string_view kPingKey = "velko/_time/ping";
constexpr std::string_view kFallbackPings = "velko/_time/ping/*";
constexpr std::string_view kPongKey = "velko/_time/pong";

std::uint64_t wall_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::vector<std::uint8_t> payload_bytes(const qurel::QBytes& payload) {
  const auto contiguous = payload.to_bytes();
  return {contiguous.bytes().begin(), contiguous.bytes().end()};
}

std::string_view health_text(StandInHealth health) {
  switch (health) {
    case StandInHealth::none: return "";
    case StandInHealth::full:
      return R"({"region":"test-1","authority_id":"standin","plugin_version":"0.0.1","clock_source":"system",)"
             R"("clock_synchronized":true,"clock_max_error_us":1000,"clock_est_error_us":100,"uptime_ms":5000,)"
             R"("pings_received":1,"pongs_sent":1,"pong_errors":0})";
    case StandInHealth::unsynchronized: return R"({"clock_synchronized":false})";
    case StandInHealth::estimate_only: return R"({"clock_est_error_us":250})";
    case StandInHealth::undecodable: return "{not json";
  }
  return "";
}

}  // namespace

struct RelayTimeStandIn::State {
  explicit State(qurel::Session session, RelayTimeStandInOptions options)
      : session(std::move(session)), options(options) {}

  const qurel::Session session;
  // The delayed answers run here.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread timers;

  mutable std::mutex mutex;
  RelayTimeStandInOptions options;
  std::size_t queries = 0;
  std::size_t answered = 0;
  std::vector<std::string> fallback_keys;
  std::vector<qurel::Query> held;
  std::optional<qurel::Queryable> queryable;
  std::optional<qurel::Subscriber> fallback;

  std::uint64_t relay_us() const {
    std::lock_guard lock(mutex);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(wall_us()) +
                                      std::chrono::duration_cast<std::chrono::microseconds>(options.offset).count());
  }

  std::vector<std::uint8_t> reply(const PingFields& ping, std::uint64_t t1) const {
    StandInHealth health;
    {
      std::lock_guard lock(mutex);
      health = options.health;
    }
    return velko::core::internal::encode_reply(ping, t1, relay_us(), health_text(health));
  }

  static void send(const qurel::Query& query, std::vector<std::uint8_t> bytes) {
    (void)query.reply(qurel::KeyExpr::try_from(kPingKey), qurel::QBytes(std::move(bytes))).wait();
  }
  void answer(const qurel::Query& query, std::vector<std::uint8_t> bytes, int times = 1) {
    for (int i = 0; i < times; ++i) send(query, bytes);
    std::lock_guard lock(mutex);
    ++answered;
  }

  void on_query(const std::shared_ptr<State>& self, qurel::Query query) {
    const std::uint64_t t1 = relay_us();
    RelayTimeStandInOptions now;
    {
      std::lock_guard lock(mutex);
      ++queries;
      now = options;
    }
    const auto ping = query.value() ? decode_ping(payload_bytes(query.value()->payload)) : std::nullopt;
    if (!ping) return;
    switch (now.mode) {
      case StandInMode::normal: answer(query, reply(*ping, t1)); break;
      case StandInMode::delayed: {
        auto timer = std::make_shared<asio::steady_timer>(io, now.delay);
        // Weak: a pending answer must not keep the state (and its io_context) alive.
        timer->async_wait([weak = std::weak_ptr<State>(self), timer, query, ping = *ping, t1](boost::system::error_code ec) {
          auto state = weak.lock();
          if (!ec && state) state->answer(query, state->reply(ping, t1));
        });
        break;
      }
      case StandInMode::silent:
      case StandInMode::legacy:
      case StandInMode::no_queryable: {
        std::lock_guard lock(mutex);
        held.push_back(std::move(query));
        break;
      }
      case StandInMode::error_reply: (void)query.reply_err(qurel::QBytes("time service unavailable")).wait(); break;
      case StandInMode::short_reply: {
        auto bytes = reply(*ping, t1);
        bytes.resize(31);
        answer(query, std::move(bytes));
        break;
      }
      case StandInMode::wrong_t0: answer(query, reply(PingFields{ping->seq, ping->t0_us + 1}, t1)); break;
      case StandInMode::double_reply: answer(query, reply(*ping, t1), 2); break;
    }
  }

  void on_fallback_ping(const qurel::Sample& sample) {
    const std::string key(sample.key_expr.as_str());
    const std::uint64_t t1 = relay_us();
    StandInMode mode;
    {
      std::lock_guard lock(mutex);
      fallback_keys.push_back(key);
      mode = options.mode;
    }
    const auto ping = decode_ping(payload_bytes(sample.payload));
    if (mode != StandInMode::legacy || !ping) return;
    const std::string id = key.substr(kPingKey.size() + 1);
    (void)session.put(qurel::KeyExpr::try_from(std::string(kPongKey) + "/" + id), qurel::QBytes(reply(*ping, t1))).wait();
  }
};

namespace {

using StandInState = RelayTimeStandIn::State;

void declare_queryable(const std::shared_ptr<StandInState>& state) {
  std::weak_ptr<StandInState> weak = state;
  auto queryable = state->session.declare_queryable(qurel::KeyExpr::try_from(kPingKey))
                       .complete(true)
                       .callback([weak](qurel::Query query) {
                         if (auto self = weak.lock()) self->on_query(self, std::move(query));
                       })
                       .wait();
  if (!queryable) throw std::runtime_error("the time stand-in's queryable: " + queryable.error().to_string());
  std::lock_guard lock(state->mutex);
  state->queryable.emplace(std::move(*queryable));
}

}  // namespace

RelayTimeStandIn::RelayTimeStandIn(qurel::Session session, RelayTimeStandInOptions options)
    : state_(std::make_shared<State>(std::move(session), options)) {
  state_->timers = std::thread([state = state_.get()] { state->io.run(); });
  std::weak_ptr<State> weak = state_;
  auto fallback = state_->session.declare_subscriber(qurel::KeyExpr::try_from(kFallbackPings))
                      .callback([weak](qurel::Sample sample) {
                        if (auto self = weak.lock()) self->on_fallback_ping(sample);
                      })
                      .wait();
  if (!fallback) throw std::runtime_error("the time stand-in's subscriber: " + fallback.error().to_string());
  state_->fallback.emplace(std::move(*fallback));
  if (options.mode != StandInMode::no_queryable) declare_queryable(state_);
}

RelayTimeStandIn::~RelayTimeStandIn() {
  std::optional<qurel::Queryable> queryable;
  std::optional<qurel::Subscriber> fallback;
  {
    std::lock_guard lock(state_->mutex);
    queryable.swap(state_->queryable);
    fallback.swap(state_->fallback);
  }
  // No callback may still run once these return, so none can outlive the state.
  if (queryable) (void)std::move(*queryable).undeclare_wait_callbacks();
  if (fallback) (void)std::move(*fallback).undeclare_wait_callbacks();
  state_->work.reset();
  state_->io.stop();
  state_->timers.join();
  std::vector<qurel::Query> held;
  {
    std::lock_guard lock(state_->mutex);
    held.swap(state_->held);
  }
}

void RelayTimeStandIn::set_mode(StandInMode mode, std::chrono::milliseconds delay) {
  std::optional<qurel::Queryable> gone;
  bool declare = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->options.mode = mode;
    state_->options.delay = delay;
    if (mode == StandInMode::no_queryable) {
      gone.swap(state_->queryable);
    } else {
      declare = !state_->queryable;
    }
  }
  if (gone) (void)std::move(*gone).undeclare_wait_callbacks();
  if (declare) declare_queryable(state_);
}

void RelayTimeStandIn::set_health(StandInHealth health) {
  std::lock_guard lock(state_->mutex);
  state_->options.health = health;
}

std::size_t RelayTimeStandIn::queries() const {
  std::lock_guard lock(state_->mutex);
  return state_->queries;
}

std::size_t RelayTimeStandIn::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

std::vector<std::string> RelayTimeStandIn::fallback_ping_keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->fallback_keys;
}

std::optional<std::string> fabric_offset_miss(const std::function<std::uint64_t()>& read_fabric,
                                              std::int64_t best_rtt_us, std::chrono::microseconds offset) {
  const std::uint64_t before = wall_us();
  const std::uint64_t fabric = read_fabric();
  const std::uint64_t after = wall_us();
  const std::int64_t bound = best_rtt_us / 2 + 1000;
  const auto ahead_after = static_cast<std::int64_t>(fabric - after);
  const auto ahead_before = static_cast<std::int64_t>(fabric - before);
  if (ahead_after <= offset.count() + bound && ahead_before >= offset.count() - bound) return std::nullopt;
  return "fabric time " + std::to_string(ahead_before) + " to " + std::to_string(ahead_after) +
         " µs ahead of the wall clock, for an offset of " + std::to_string(offset.count()) + " ± " +
         std::to_string(bound) + " µs";
}

}  // namespace velko::core::test_support
