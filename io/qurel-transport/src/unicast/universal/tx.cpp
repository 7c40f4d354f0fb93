// The universal transport's sending side: choosing a link, pushing into its pipeline (with
// the BlockFirst hand-off), reacting to a message that could not be queued, and close.
#include "unicast/universal/transport.hpp"

#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/event.hpp>
#include <qurel/transport/internal/common/pipeline/deadline.hpp>
#include <qurel/transport/internal/shm/shm.hpp>

#include <mutex>

namespace qurel::transport {

namespace {

constexpr std::string_view kTxLog = "qurel::transport::unicast::universal";

protocol::Reliability reliability_of(const TransportLinkUnicastUniversal& link) {
  const auto& configured = link.link().config().reliability;
  if (configured) return *configured;
  return link.link().link()->is_reliable() ? protocol::Reliability::Reliable : protocol::Reliability::BestEffort;
}

bool is_droppable(const message::NetworkMessage& msg) {
  const message::QoSType qos = msg.qos();
  return !(msg.reliability == protocol::Reliability::Reliable && (qos.is_block() || qos.is_block_first()));
}

// Takes `turn` within `wait`: at once or not at all for a zero wait, without a limit when
// the deadline cannot be represented (an "infinite" setting). A turn not free at once is
// waited for in a blocking section, as a push waits for a batch (the pipeline's stage.hpp):
// the worker's other tasks go on meanwhile.
QResult<void> take_turn(const sync::event::Waiter& turn, std::chrono::nanoseconds wait) {
  const auto now = std::chrono::steady_clock::now();
  QResult<void> at_once = turn.wait_deadline(now);
  if (at_once || !at_once.error().is<sync::event::DeadlineReached>()) return at_once;
  Deadline deadline(WaitTime{wait, std::nullopt});
  switch (deadline.compute(now)) {
    case Deadline::State::Unbounded:
      return runtime::blocking_section([&] { return turn.wait(); });
    case Deadline::State::At:
      return runtime::blocking_section([&] { return turn.wait_deadline(deadline.instant()); });
    default:
      return at_once;
  }
}

}  // namespace

std::optional<std::size_t> select_link(const TransportLinks& links, protocol::Reliability reliability,
                                       protocol::Priority priority) {
  // A lone link is chosen whatever it carries (the search falls back to the first link), so
  // the usual transport of one link skips reading its configuration for every message.
  if (links.size() == 1) return 0;
  std::optional<std::size_t> best;
  unsigned best_width = 0;
  std::optional<std::size_t> first_same;
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto& link = *links[i].link;
    if (!first) first = i;
    if (reliability_of(link) != reliability) continue;
    const auto& range = link.link().config().priorities;
    if (range && range->contains(priority)) {
      const unsigned width = static_cast<unsigned>(range->end()) - static_cast<unsigned>(range->start()) + 1;
      if (!best || width < best_width) {
        best = i;
        best_width = width;
      }
    } else if (!first_same) {
      first_same = i;
    }
  }
  if (best) return best;
  if (first_same) return first_same;
  return first;
}

QResult<bool> TransportUnicastUniversal::schedule(message::NetworkMessage& msg) {
  if (shm_) shm::map_qmsg_to_partner(message::NetworkMessageMut(msg), shm_->partner, shm_->provider.get());
  const auto table = links_.read();
  const message::QoSType qos = msg.qos();
  const auto index = select_link(*table, msg.reliability, qos.priority());
  if (!index) {
    QLOG(trace, kTxLog, "Message dropped because the transport has no links: {}", msg);
    return false;
  }
  const auto& link = (*table)[*index].link;
  QLOG(trace, kTxLog, "Scheduled {} for transmission to {} ({})", msg, link->link().link()->get_dst(), config_.qid);
  if (qos.is_block_first() && !qos.is_block()) return block_first(link, msg);
  return push(*link, msg);
}

QResult<bool> TransportUnicastUniversal::push(const TransportLinkUnicastUniversal& link,
                                              const message::NetworkMessage& msg) {
  const PushResult pushed = link.pipeline().push_network_message(message::NetworkMessageRef(msg));
  if (!pushed) return std::unexpected(QError::of(pushed.error()));
  // Even a refused push may have left batches (the fragments sent before it gave up).
  link.write_from_caller(msg.qos().priority(), *this);
  handle_push_result(msg, *pushed);
  return *pushed;
}

bool TransportUnicastUniversal::block_first(std::shared_ptr<TransportLinkUnicastUniversal> link,
                                            const message::NetworkMessage& msg) {
  const protocol::Priority p = msg.qos().priority();
  // The turn: one BlockFirst message per priority is pushed at a time on each link. A
  // droppable message waits for it as long as a droppable push waits for a batch; a reliable
  // one is not droppable, so it waits as long as a blocking push would, and failing that it
  // fails as a blocking push does (the transport closes) rather than vanishing silently.
  const bool droppable = is_droppable(msg);
  const auto turn =
      take_turn(link->turn_waiter(p), droppable ? manager_.config->wait_before_drop.first : manager_.config->wait_before_close);
  if (!turn) {
    if (!droppable && turn.error().is<sync::event::DeadlineReached>()) handle_push_result(msg, false);
    return false;
  }
  auto self = shared_from_this();
  // The one copy the hand-off needs: the caller's message does not outlive this call.
  runtime::spawn_blocking(runtime::QRuntime::Net, [self, link, copy = msg, p] {
    const PushResult pushed = link->pipeline().push_network_message(message::NetworkMessageRef(copy));
    if (pushed) {
      link->write_from_caller(p, *self);
      self->handle_push_result(copy, *pushed);
    }
    (void)link->turn_notifier(p).notify();
  });
  return true;
}

void TransportUnicastUniversal::handle_push_result(const message::NetworkMessage& msg, bool queued) {
  if (queued || is_droppable(msg)) return;
  QLOG(error, kTxLog, "Unable to push non droppable network message to {}. Closing transport!", config_.qid);
  auto self = shared_from_this();
  manager_.tasks->spawn_with_rt(runtime::QRuntime::Rx, [](std::shared_ptr<TransportUnicastUniversal> transport) -> asio::awaitable<void> {
    auto closed = co_await transport->close(message::close_reason::kUnresponsive);
    if (!closed) QLOG(error, kTxLog, "Error closing transport with {}: {}", transport->config_.qid, closed.error());
  }(self));
}

asio::awaitable<QResult<void>> TransportUnicastUniversal::close(std::uint8_t reason) {
  QLOG(trace, kTxLog, "Closing transport with peer: {}", config_.qid);
  const auto table = links();
  const message::TransportMessage close_msg{message::Close{reason, false}};
  for (const auto& entry : *table) {
    const auto& pipeline = entry.link->pipeline();
    const std::size_t queue = pipeline.queue_count() > 1 ? static_cast<std::size_t>(protocol::Priority::Background) : 0;
    // A peer that reads nothing must not make close hang: the Close is advisory, and each
    // push waits at most the wait before close.
    const PushResult queued = pipeline.push_transport_message(queue, close_msg, pipeline.status().wait_before_close);
    if (!queued || !*queued) QLOG(debug, kTxLog, "{}: Close not queued", entry.link->to_string());
    if (queued) entry.link->write_from_caller(protocol::Priority::Background, *this);
  }
  co_await delete_transport();
  co_return QResult<void>{};
}

}  // namespace qurel::transport
