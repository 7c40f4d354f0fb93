#include <qurel/transport/internal/common/priority.hpp>

#include <utility>

namespace qurel::transport {

namespace {

using protocol::Reliability;

QResult<void> sync_rx_channel(TransportPriorityRx::Channel& channel, std::uint32_t initial) {
  auto guard = channel.lock(kChannelLockInvariant);
  const std::uint32_t mask = guard->sn.mask();
  // The first number itself must be valid, not only the one before it.
  if ((initial & ~mask) != 0) return std::unexpected(seq_num_resolution_error());
  const std::uint32_t before = initial == 0 ? mask : initial - 1;
  QTRY(guard->sn.set(before));
  if (guard->window) QTRY(guard->window->reset(before));
  QTRY(guard->defrag.sync(before));
  return {};
}

QResult<TransportChannelRx> make_rx_channel(Reliability reliability, protocol::Bits resolution,
                                            std::uint64_t max_message_size, std::optional<SeqNumWindow> window) {
  DefragBuffer defrag = QTRY(DefragBuffer::create(reliability, resolution, max_message_size));
  SeqNum sn = QTRY(SeqNum::create(0, resolution));
  return TransportChannelRx{std::move(window), std::move(defrag), sn};
}

}  // namespace

QResult<TransportPriorityTx> TransportPriorityTx::create(protocol::Bits resolution) {
  SeqNumGenerator reliable = QTRY(SeqNumGenerator::create(0, resolution));
  SeqNumGenerator best_effort = QTRY(SeqNumGenerator::create(0, resolution));
  return TransportPriorityTx(std::make_shared<Channel>(TransportChannelTx{reliable}),
                             std::make_shared<Channel>(TransportChannelTx{best_effort}));
}

QResult<void> TransportPriorityTx::sync(const message::PrioritySn& next) const {
  {
    auto guard = reliable_->lock(kChannelLockInvariant);
    QTRY(guard->sn.set(next.reliable));
  }
  auto guard = best_effort_->lock(kChannelLockInvariant);
  return guard->sn.set(next.best_effort);
}

QResult<TransportPriorityRx> TransportPriorityRx::create(protocol::Bits resolution, std::uint64_t max_message_size,
                                                         std::uint64_t reorder_window) {
  std::optional<SeqNumWindow> window;
  if (reorder_window != 0) window.emplace(QTRY(SeqNumWindow::create(0, resolution, reorder_window)));
  TransportChannelRx reliable = QTRY(make_rx_channel(Reliability::Reliable, resolution, max_message_size, std::nullopt));
  TransportChannelRx best_effort =
      QTRY(make_rx_channel(Reliability::BestEffort, resolution, max_message_size, std::move(window)));
  return TransportPriorityRx(std::make_shared<Channel>(std::move(reliable)),
                             std::make_shared<Channel>(std::move(best_effort)));
}

QResult<void> TransportPriorityRx::sync(const message::PrioritySn& initial) const {
  QTRY(sync_rx_channel(*reliable_, initial.reliable));
  return sync_rx_channel(*best_effort_, initial.best_effort);
}

}  // namespace qurel::transport
