#include <velko/core/time_sync.hpp>

#include "time_sync_state.hpp"

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/log/log.hpp>
#include <qurel/sync/channel.hpp>
#include <qurel/sync/interval.hpp>
#include <qurel/sync/tick_or_item.hpp>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <variant>
#include <vector>

namespace velko::core {

namespace asio = boost::asio;

namespace detail::time_sync {

constexpr const char* kLog = "velko_core::time_sync";
constexpr std::string_view kPingKey = "velko/_time/ping";
constexpr std::string_view kPongKey = "velko/_time/pong";

// What reaches the sync task besides its ticks: the bytes of one reply or pong, a relay query
// that failed, or one that ended with neither a reply nor a failure.
struct ReplyBytes {
  std::vector<std::uint8_t> bytes;
};
struct QueryFailed {};
struct QueryUnanswered {};
using Message = std::variant<ReplyBytes, QueryFailed, QueryUnanswered>;
using Channel = qurel::sync::Channel<Message>;
constexpr std::size_t kChannelCapacity = 64;

std::vector<std::uint8_t> bytes_of(const qurel::QBytes& payload) {
  const auto contiguous = payload.to_bytes();
  const auto view = contiguous.bytes();
  return {view.begin(), view.end()};
}

// The fallback's publisher of pings and subscriber of pongs; dropping it undeclares both.
struct LegacyEndpoints {
  qurel::Subscriber pongs;
  qurel::Publisher pings;
};

// Declares the fallback pair on keys of a fresh id. Errors: the declaration's, after logging
// it (a failed publisher releases the subscriber).
std::optional<LegacyEndpoints> start_legacy(const qurel::Session& session, const Channel::Sender& replies) {
  const std::string id = fmt::format("{:016x}", velko::core::time_sync::random_u64());
  const std::string pong_key = fmt::format("{}/{}", kPongKey, id);
  const std::string ping_key = fmt::format("{}/{}", kPingKey, id);
  // On the stack's delivery threads: never waits; a pong that finds the channel full is dropped.
  auto pongs = session.declare_subscriber(qurel::KeyExpr::try_from(pong_key))
                   .callback([replies](qurel::Sample sample) {
                     (void)replies.try_send(ReplyBytes{bytes_of(sample.payload)});
                   })
                   .wait();
  if (!pongs) {
    QLOG(warn, kLog, "[velko-time] legacy ping/pong setup failed: {}", pongs.error());
    return std::nullopt;
  }
  auto pings = session.declare_publisher(qurel::KeyExpr::try_from(ping_key))
                   .with_express(true)
                   .with_reliability(qurel::Reliability::BestEffort)
                   .with_congestion_control(qurel::CongestionControl::Drop)
                   .with_priority(qurel::Priority::RealTime)
                   .allowed_destination(qurel::Locality::Any)
                   .wait();
  if (!pings) {
    QLOG(warn, kLog, "[velko-time] legacy ping/pong setup failed: {}", pings.error());
    return std::nullopt;
  }
  return LegacyEndpoints{std::move(*pongs), std::move(*pings)};
}

// One relay query: the session handle goes as soon as the get is issued, so that a session
// whose time sync went can close while queries are in flight.
asio::awaitable<void> relay_query(qurel::Session session, Channel::Sender replies, internal::Ping ping) {
  auto issued = [&] {
    const qurel::Session held = std::move(session);
    return held.get(kPingKey)
        .payload(qurel::QBytes(std::vector<std::uint8_t>(ping.begin(), ping.end())))
        .congestion_control(qurel::CongestionControl::Drop)
        .priority(qurel::Priority::RealTime)
        .express(true)
        .wait();
  }();
  // Messages go to send() as named values: g++ 12 destroys a temporary converted into a
  // coroutine's by-value parameter while the coroutine still holds it.
  if (!issued) {
    Message failed = QueryFailed{};
    co_await replies.send(std::move(failed));
    co_return;
  }
  bool replied = false;
  bool refused = false;
  for (;;) {
    auto reply = co_await issued->recv_async();
    if (!reply) break;  // the query is final
    if (const qurel::Sample* sample = reply->ok()) {
      replied = true;
      Message bytes = ReplyBytes{bytes_of(sample->payload)};
      co_await replies.send(std::move(bytes));
    } else {
      refused = true;
    }
  }
  if (!replied) {
    Message end = refused ? Message(QueryFailed{}) : Message(QueryUnanswered{});
    co_await replies.send(std::move(end));
  }
}

// Writes an accepted sample's update for readers; false when the state is gone (the last handle
// went). The strong reference is held for the writes alone, and never in the task's frame.
bool publish(const std::weak_ptr<TimeSyncState>& weak, const internal::SampleUpdate& update) {
  bool first = false;
  {
    const auto state = weak.lock();
    if (!state) return false;
    first = state->clock.apply(update);
  }
  if (first) {
    QLOG(info, kLog, "[velko-time] synced: rtt={:.1f}ms offset={:.1f}ms (window will refine)",
         static_cast<double>(update.best_rtt_us) / 1000.0, static_cast<double>(update.best_offset_us) / 1000.0);
  }
  return true;
}

asio::awaitable<void> sync_task(std::weak_ptr<TimeSyncState> weak, qurel::Session session) {
  using Clock = internal::SteadyClock;
  const auto executor = co_await asio::this_coro::executor;
  qurel::sync::Interval interval(executor, std::chrono::seconds(1), qurel::sync::MissedTick::burst);
  // The task keeps a sender of its own: the channel never closes while it runs.
  auto [replies, inbox] = Channel::make(kChannelCapacity);
  internal::SyncCore core;
  std::optional<LegacyEndpoints> legacy;
  auto events = qurel::sync::tick_or_item(interval, inbox);
  for (;;) {
    auto event = co_await events.next();
    if (std::holds_alternative<decltype(events)::Tick>(event)) {
      const internal::Ping ping = core.on_tick(velko::core::time_sync::local_us(), Clock::now());
      if (core.relay_mode()) {
        velko::core::spawn_logged(executor, relay_query(session, replies, ping));
      } else if (legacy) {
        (void)legacy->pings.put(qurel::QBytes(std::vector<std::uint8_t>(ping.begin(), ping.end()))).wait();
      }
      continue;
    }
    auto& item = std::get<1>(event);
    if (!item) co_return;  // cannot happen while `replies` lives
    if (std::holds_alternative<QueryFailed>(*item)) {
      if (core.on_failure()) {
        QLOG(warn, kLog, "[velko-time] relay does not answer time queries; falling back to per-client ping/pong");
        legacy = start_legacy(session, replies);
      }
    } else if (std::holds_alternative<QueryUnanswered>(*item)) {
      if (core.on_no_answer()) {
        QLOG(warn, kLog,
             "[velko-time] relay gave no time reply in 10 s and no query failed; clock not synchronised, no "
             "fallback started");
      }
    } else {
      const Clock::time_point receipt = Clock::now();
      const std::uint64_t t3 = velko::core::time_sync::local_us();
      const auto update = core.on_reply(std::get<ReplyBytes>(*item).bytes, receipt, t3);
      if (update && !publish(weak, *update)) co_return;
    }
  }
}

}  // namespace detail::time_sync

TimeSync TimeSync::start(qurel::Session session, asio::any_io_executor executor) {
  auto state = std::make_shared<detail::TimeSyncState>();
  std::weak_ptr<detail::TimeSyncState> weak = state;  // a named value (see relay_query)
  state->task = spawn_logged(asio::make_strand(std::move(executor)),
                             detail::time_sync::sync_task(std::move(weak), std::move(session)));
  return TimeSync(std::move(state));
}

std::uint64_t TimeSync::fabric_now_us() const {
  const auto now = internal::SteadyClock::now();
  if (const auto anchored = state_->clock.anchored_us(now)) return *anchored;
  return state_->clock.fabric_now_us(now, time_sync::local_us());
}

bool TimeSync::synced() const { return state_->clock.synced(internal::SteadyClock::now()); }

std::optional<qurel::protocol::Timestamp> TimeSync::timestamp(const qurel::protocol::QurelIdProto& id) const {
  return state_->clock.timestamp(id, internal::SteadyClock::now(), time_sync::local_us());
}

TimeSyncHealth TimeSync::health() const { return state_->clock.health(internal::SteadyClock::now()); }

std::int64_t TimeSync::best_rtt_us() const { return state_->clock.best_rtt_us(); }

}  // namespace velko::core
