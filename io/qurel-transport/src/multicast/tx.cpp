// The transmit side of a group: the Join bookkeeping and the transmit task.
#include "multicast/tx.hpp"

#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/task/race.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <random>
#include <utility>
#include <variant>

#include "multicast/transport.hpp"

namespace qurel::transport {

std::uint32_t join_mask(protocol::Bits resolution) {
  switch (resolution) {
    case protocol::Bits::U8:
      return 0xFF;
    case protocol::Bits::U16:
      return 0xFFFF;
    case protocol::Bits::U32:
    case protocol::Bits::U64:
      break;
  }
  return 0xFFFFFFFF;
}

MulticastJoinState::MulticastJoinState(const MulticastLinkTaskConfig& config,
                                       const std::vector<message::PrioritySn>& next_sns)
    : config_(config), mask_(join_mask(config.sn_resolution)), interval_(config.join_interval) {
  last_sns_.reserve(next_sns.size());
  // One before the next: the first Join then announces exactly the first frames' numbers.
  for (const message::PrioritySn& next : next_sns) {
    last_sns_.push_back(message::PrioritySn{(next.reliable - 1) & mask_, (next.best_effort - 1) & mask_});
  }
}

std::optional<MulticastJoinState::Clock::time_point> MulticastJoinState::deadline() const {
  if (!last_join_) return std::nullopt;
  return *last_join_ + interval_;
}

void MulticastJoinState::on_batch_sent(const WBatch& batch, protocol::Priority priority) {
  const std::size_t entry = last_sns_.size() == 1 ? 0 : static_cast<std::size_t>(priority);
  QUREL_ASSERT(entry < last_sns_.size(), "a pulled batch's priority has an entry in last_sns");
  if (auto sn = batch.latest_sn(protocol::Reliability::Reliable)) last_sns_[entry].reliable = *sn;
  if (auto sn = batch.latest_sn(protocol::Reliability::BestEffort)) last_sns_[entry].best_effort = *sn;
}

message::Join MulticastJoinState::make_join() const {
  // The configured resolution, so that nodes configured alike understand each other.
  message::Join join{.version = config_.version,
                     .whatami = config_.whatami,
                     .qid = config_.qid,
                     .resolution = config_.resolution,
                     .batch_size = config_.batch_size,
                     .lease = config_.lease};
  const auto next = [this](const message::PrioritySn& last) {
    return message::PrioritySn{(last.reliable + 1) & mask_, (last.best_effort + 1) & mask_};
  };
  if (last_sns_.size() == protocol::kPriorityCount) {
    join.next_sn = message::PrioritySn{0, 0};
    std::array<message::PrioritySn, protocol::kPriorityCount> qos{};
    for (std::size_t i = 0; i < qos.size(); ++i) qos[i] = next(last_sns_[i]);
    join.ext_qos = qos;
  } else {
    join.next_sn = next(last_sns_.front());
  }
  // Receivers honour this node's first-fragment and drop markers.
  join.ext_patch = 1;
  return join;
}

namespace {

constexpr std::string_view kMulticastTxLog = "qurel::transport::multicast::tx";

// One random bit per wait: which of the two candidates is looked at first.
bool join_looked_at_first() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1U) != 0;
}

struct JoinDue {};
struct PipelineDisabled {};
using TxEvent = std::variant<PulledBatch, JoinDue, PipelineDisabled>;

// The next thing to do. Both candidates are first looked at without waiting, in a random
// order, so that neither a pipeline that always has a batch nor a due Join starves the other;
// then whichever comes first is waited for.
asio::awaitable<TxEvent> next_tx_event(TransmissionPipelineConsumer& consumer, const MulticastJoinState& state) {
  if (consumer.is_disabled()) co_return PipelineDisabled{};
  const bool join_first = join_looked_at_first();
  if (join_first && state.is_due(MulticastJoinState::Clock::now())) co_return JoinDue{};
  StagePull ready = consumer.stage_pull();
  if (auto* batch = std::get_if<PulledBatch>(&ready)) co_return std::move(*batch);
  if (state.is_due(MulticastJoinState::Clock::now())) co_return JoinDue{};
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, *state.deadline());
  // The first to complete wins, a failing pull included; the other is cancelled. The group
  // completes only once both have ended, and a pull that had already taken a batch when the
  // deadline fired still completes with it: that batch goes out first (the Join stays due,
  // so the next look may pick it), since a batch dropped here never returns to the pipeline.
  auto [order, pull_failure, pulled, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, consumer.pull(), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (pulled) co_return std::move(*pulled);
  if (order[0] != 0) co_return JoinDue{};
  if (pull_failure) std::rethrow_exception(pull_failure);
  co_return PipelineDisabled{};
}

// What is still queued once the pipeline is disabled, each batch within `limit`.
asio::awaitable<QResult<void>> flush_group_link(TransmissionPipelineConsumer& consumer, TransportLinkMulticastTx& tx,
                                     std::chrono::milliseconds limit) {
  std::vector<PulledBatch> rest = consumer.drain(std::chrono::steady_clock::now() + limit);
  for (PulledBatch& pulled : rest) {
    auto op = tx.send_batch(pulled.batch);
    std::optional<QResult<void>> sent = co_await task::within(std::move(op), limit);
    if (!sent) co_return std::unexpected(QERR("{}: flush failed after {} ms", tx.to_string(), static_cast<long long>(limit.count())));
    if (!*sent) co_return std::move(*sent);
  }
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> group_tx_loop(TransmissionPipelineConsumer& consumer, TransportLinkMulticastTx& tx,
                                       MulticastJoinState& state, std::chrono::milliseconds join_interval) {
  for (;;) {
    TxEvent event = co_await next_tx_event(consumer, state);
    if (auto* pulled = std::get_if<PulledBatch>(&event)) {
      QResult<void> sent = co_await tx.send_batch(pulled->batch);
      if (sent) state.on_batch_sent(pulled->batch, pulled->priority);
      // Given back even when the write failed: a producer may be waiting for it until the
      // pipeline is disabled.
      consumer.refill(std::move(pulled->batch), pulled->priority);
      if (!sent) co_return sent;
    } else if (std::holds_alternative<JoinDue>(event)) {
      // A fresh batch outside the pipeline, once per interval.
      const message::TransportMessage join{state.make_join()};
      QResult<std::size_t> sent = co_await tx.send(join);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      state.on_join_sent(MulticastJoinState::Clock::now());
    } else {
      co_return co_await flush_group_link(consumer, tx, join_interval);
    }
  }
}

}  // namespace

asio::awaitable<void> multicast_tx_task(std::shared_ptr<TransportMulticastInner> transport,
                                        TransmissionPipelineConsumer consumer, TransportLinkMulticastTx tx,
                                        MulticastLinkTaskConfig config, std::vector<message::PrioritySn> next_sns) {
  MulticastJoinState state(config, next_sns);
  QResult<void> result = co_await group_tx_loop(consumer, tx, state, config.join_interval);
  if (result) co_return;
  QLOG(debug, kMulticastTxLog, "TX task failed: {}", result.error());
  transport->spawn_delete();
}

}  // namespace qurel::transport
