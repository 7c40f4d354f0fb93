// The receive side of a group: the receive task and the handling of what it reads.
// For now a group's batches are read and dropped: no peer is learnt from a Join and nothing
// is delivered. read_messages is where the receive path takes over.
#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "multicast/transport.hpp"
#include "unicast/universal/link.hpp"

// g++ 12 wrongly pairs Asio's aligned frame allocation with its sized delete in coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qurel::transport {

namespace {

constexpr std::string_view kMulticastRxLog = "qurel::transport::multicast::rx";

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<QResult<MulticastBatch>>> read_group_batch(TransportLinkMulticastRx& rx,
                                                                         const RxBufferFactory& factory) {
  co_return co_await rx.recv_batch(factory);
}

// Reads until `signal` is triggered (also before the first read) or a read fails.
asio::awaitable<QResult<void>> group_rx_loop(TransportMulticastInner& transport, TransportLinkMulticastRx& rx,
                                             const sync::Signal& signal, const RxBufferFactory& factory,
                                             std::uint16_t batch_size) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (signal.is_triggered()) co_return QResult<void>{};
    // The first to complete wins; the other is cancelled (a cancelled read consumes nothing).
    auto [order, stop_failure, read_failure, read] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, signal.wait_async(), asio::deferred),
                                                         asio::co_spawn(executor, read_group_batch(rx, factory), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_failure;
    if (order[0] == 0) co_return QResult<void>{};
    if (read_failure) std::rethrow_exception(read_failure);
    QResult<MulticastBatch>& got = *read;
    if (!got) co_return std::unexpected(std::move(got.error()));
    QResult<void> handled = transport.read_messages(got->batch, got->from, batch_size);
    if (!handled) co_return handled;
  }
}

}  // namespace

asio::awaitable<void> multicast_rx_task(std::shared_ptr<TransportMulticastInner> transport,
                                        TransportLinkMulticastRx rx, sync::Signal signal, std::size_t buffer_size,
                                        std::uint16_t batch_size) {
  RxBufferPool pool(rx_buffer_count(buffer_size, batch_size, rx.to_string()), batch_size);
  const RxBufferFactory factory = pool.factory();
  QResult<void> result = co_await group_rx_loop(*transport, rx, signal, factory, batch_size);
  signal.trigger();
  if (result) co_return;
  QLOG(debug, kMulticastRxLog, "RX task failed: {}", result.error());
  transport->spawn_delete();
}

QResult<void> TransportMulticastInner::read_messages(RBatch& batch, const protocol::Locator& from,
                                                     std::uint16_t batch_size) {
  (void)batch_size;
  QLOG(trace, kMulticastRxLog, "{}: batch of {} bytes from {} dropped: reception is not handled yet", locator_,
       batch.payload().len(), from);
  return {};
}

}  // namespace qurel::transport
