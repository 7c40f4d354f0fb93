// The end of a multicast transport.
#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>

#include <chrono>
#include <utility>

#include "manager_config.hpp"
#include "multicast/transport.hpp"

namespace qurel::transport {

namespace {

constexpr std::string_view kMulticastCloseLog = "qurel::transport::multicast::close";

asio::awaitable<void> delete_group_transport(std::shared_ptr<TransportMulticastInner> transport) {
  co_await transport->delete_transport();
}

}  // namespace

asio::awaitable<void> TransportMulticastInner::close(std::uint8_t reason) {
  QLOG(trace, kMulticastCloseLog, "Closing multicast transport of peer {}: {}", manager_.config->qid, locator_);
  std::optional<TransmissionPipelineProducer> pipeline;
  {
    auto slot = link_.read();
    if (*slot) pipeline = (*slot)->pipeline;
  }
  if (pipeline) {
    const std::size_t queue =
        pipeline->queue_count() > 1 ? static_cast<std::size_t>(protocol::Priority::Background) : 0;
    // No time limit: the transmit task gives each batch back once written (a group write
    // does not wait for any receiver), and its end closes the refill event, which ends this
    // wait without a Close. The wait blocks, so it runs on a blocking thread, not a worker.
    auto push = [pipeline = std::move(*pipeline), queue, reason] {
      const message::TransportMessage close_msg{message::Close{reason, false}};
      return pipeline.push_transport_message(queue, close_msg, std::chrono::nanoseconds::max());
    };
    runtime::TaskHandle<PushResult> pushing = runtime::spawn_blocking(runtime::QRuntime::Net, std::move(push));
    const QResult<PushResult> queued = co_await pushing.join();
    if (!queued || !*queued || !**queued) QLOG(debug, kMulticastCloseLog, "{}: Close not queued", locator_);
  }
  co_await delete_transport();
}

void TransportMulticastInner::spawn_delete() {
  manager_.tasks->spawn_with_rt(runtime::QRuntime::Net, delete_group_transport(shared_from_this()));
}

asio::awaitable<void> TransportMulticastInner::delete_transport() {
  QLOG(debug, kMulticastCloseLog, "Closing multicast transport on {}", locator_);
  // No peer is announced from now on.
  std::shared_ptr<TransportMulticastEventHandler> callback;
  {
    auto slot = callback_.write();
    callback = std::exchange(*slot, nullptr);
  }
  const QResult<void> removed = co_await del_transport_multicast(manager_.state, locator_);
  (void)removed;
  std::optional<TransportLinkMulticastUniversal> link;
  {
    auto slot = link_.write();
    link = std::exchange(*slot, std::nullopt);
  }
  if (link) {
    QLOG(trace, kMulticastCloseLog, "{}: closing", link->link.to_string());
    link->signal_rx.trigger();
    // Whatever way the receive task ended, the transmit task is stopped and waited for before
    // the link is closed: it must never write to a released link.
    if (std::shared_ptr<runtime::TaskHandle<void>> rx = std::move(link->handle_rx)) {
      const QResult<void> ended = co_await rx->join();
      if (!ended) QLOG(debug, kMulticastCloseLog, "{}: receive task: {}", locator_, ended.error());
    }
    if (link->pipeline) link->pipeline->disable();
    if (std::shared_ptr<runtime::TaskHandle<void>> tx = std::move(link->handle_tx)) {
      const QResult<void> ended = co_await tx->join();
      if (!ended) QLOG(debug, kMulticastCloseLog, "{}: transmit task: {}", locator_, ended.error());
    }
    const QResult<void> closed = co_await link->link.link()->close();
    (void)closed;
  }
  if (callback) callback->closed();
  co_await task_controller_->terminate_all_async();
}

}  // namespace qurel::transport
