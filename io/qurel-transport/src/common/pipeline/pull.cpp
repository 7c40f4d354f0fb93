// The waiting pulls of the pipeline's consumers: the only pipeline code that suspends.
#include <qurel/transport/internal/common/pipeline/pipeline.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/result/assert.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <tuple>

namespace qurel::transport {

namespace {

enum class OutWait : std::uint8_t { Woken, Closed, Cancelled };

// Waits for a producer's notification, at most `backoff` microseconds when given. Closed when
// every producer is gone. A wait cancelled while parked answers Cancelled without throwing
// (the write loops race it against their other events at every wake-up) and leaves the
// notification for the next one.
asio::awaitable<OutWait> wait_out(const sync::event::Waiter& out, std::optional<std::uint32_t> backoff) {
  if (!backoff) {
    const std::optional<QResult<void>> notified = co_await out.wait_async_or_cancelled();
    if (!notified) co_return OutWait::Cancelled;
    co_return notified->has_value() ? OutWait::Woken : OutWait::Closed;
  }
  if (*backoff == 0) co_return OutWait::Woken;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::microseconds(*backoff));
  auto [order, failure, notified, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, out.wait_async_or_cancelled(), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 && !failure && notified && !notified->has_value()) co_return OutWait::Closed;
  // Both lost: this wait itself was cancelled.
  if (order[0] == 0 ? (failure || !notified) : timer_ec == asio::error::operation_aborted) co_return OutWait::Cancelled;
  co_return OutWait::Woken;
}

// A pull cancelled in its wait stops there, as Asio's own operations do: had it looked again
// it could take a batch its canceller then drops.
bool keep_pulling(OutWait waited) {
  if (waited == OutWait::Cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  return waited == OutWait::Woken;
}

std::optional<std::uint32_t> backoff_of(const BackOff* backoff) {
  return backoff != nullptr ? std::optional(backoff->micros) : std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<PulledBatch>> TransmissionPipelineConsumer::pull() {
  QUREL_ASSERT(out_.has_value(), "a consumer made with per-queue events is split before pulling");
  while (!status_->is_disabled()) {
    StagePull pulled = stage_pull();
    if (auto* batch = std::get_if<PulledBatch>(&pulled)) co_return std::move(*batch);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!keep_pulling(co_await wait_out(*out_, backoff_of(std::get_if<BackOff>(&pulled))))) co_return std::nullopt;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<PulledBatch>> SplitTransmissionPipelineConsumer::pull() {
  QUREL_ASSERT(stage_.out.has_value(), "a split consumer has its queue's own out event");
  while (!status_->is_disabled()) {
    TryPull pulled = stage_.s_in.try_pull();
    if (auto* batch = std::get_if<WBatch>(&pulled)) co_return PulledBatch{std::move(*batch), priority_};
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!keep_pulling(co_await wait_out(*stage_.out, backoff_of(std::get_if<BackOff>(&pulled))))) co_return std::nullopt;
  }
  co_return std::nullopt;
}

asio::awaitable<bool> TransmissionPipelineConsumer::wait(std::optional<std::uint32_t> backoff_micros) {
  QUREL_ASSERT(out_.has_value(), "a consumer made with per-queue events is split before waiting");
  co_return co_await wait_out(*out_, backoff_micros) != OutWait::Closed;
}

asio::awaitable<bool> SplitTransmissionPipelineConsumer::wait(std::optional<std::uint32_t> backoff_micros) {
  QUREL_ASSERT(stage_.out.has_value(), "a split consumer has its queue's own out event");
  co_return co_await wait_out(*stage_.out, backoff_micros) != OutWait::Closed;
}

bool TransmissionPipelineConsumer::is_disabled() const { return status_->is_disabled(); }
bool SplitTransmissionPipelineConsumer::is_disabled() const { return status_->is_disabled(); }

}  // namespace qurel::transport
