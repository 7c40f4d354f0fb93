// The universal transport's receive path: the transport messages of one received batch,
// sequence-number checks with the best-effort reorder window, reassembly, delivery.
#include "unicast/universal/transport.hpp"

#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>

#include <mutex>

#include "unicast/deliver.hpp"

namespace qurel::transport {

namespace {

constexpr std::string_view kRxLog = "qurel::transport::unicast::universal::rx";
constexpr std::string_view kAudit = "qurel_transport::drop_audit";

// Messages delivered between two looks at the turn budget (a look reads the clock).
constexpr unsigned kMessagesPerLook = 16;

}  // namespace

RxTurn::~RxTurn() {
  if (channel == nullptr) return;
  auto locked = channel->lock(kChannelLockInvariant);
  if (locked->held_by == this) locked->held_by = nullptr;
}

QResult<void> TransportUnicastUniversal::read_messages(RBatch& batch, const links::Link& link) {
  runtime::TurnBudget budget;
  RxTurn turn(budget);
  for (;;) {
    if (QTRY(read_messages(batch, link, turn))) return {};
  }
}

QResult<bool> TransportUnicastUniversal::read_messages(RBatch& batch, const links::Link& link, RxTurn& turn) {
  buffers::QSliceReader reader(batch.payload());
  if (turn.frame) {
    // The rest of the Frame this loop stopped inside, on the channel it still holds.
    auto locked = turn.channel->lock(kChannelLockInvariant);
    codec::FrameReader frame = codec::FrameReader::resume(reader, *turn.frame);
    if (!QTRY(deliver_frame(frame, *turn.channel, locked, turn))) return false;
  }
  while (reader.can_read()) {
    // Where to start again when this Frame or Fragment's channel is held by another loop.
    const buffers::QSlice at = batch.payload();
    if (auto frame = codec::FrameReader::open(reader)) {
      QLOG(trace, kRxLog, "Received: {}", *frame);
      const message::FrameHeader header = frame->header();
      QError error("");
      auto* channel = channel_of(header.ext_qos, header.reliability, error);
      if (channel == nullptr) return std::unexpected(std::move(error));
      auto locked = channel->lock(kChannelLockInvariant);
      if (locked->held_by != nullptr) {
        frame->pause();
        batch.payload() = at;
        return false;
      }
      const bool accepted = QTRY(verify_sn("Frame", header.reliability, header.sn, link.is_streamed, *locked));
      if (!accepted) continue;  // the frame reader skips the frame's messages
      if (!QTRY(deliver_frame(*frame, *channel, locked, turn))) return false;
      continue;
    }
    auto msg = codec::read_transport_message(reader);
    if (!msg) return std::unexpected(QERR("{}: decoding error", link));
    QLOG(trace, kRxLog, "Received: {}", message::to_string(*msg));
    if (auto* fragment = std::get_if<message::Fragment>(&msg->body)) {
      QError error("");
      auto* channel = channel_of(fragment->ext_qos, fragment->reliability, error);
      if (channel == nullptr) return std::unexpected(std::move(error));
      auto locked = channel->lock(kChannelLockInvariant);
      if (locked->held_by != nullptr) {
        batch.payload() = at;
        return false;
      }
      QTRY(read_fragment(*fragment, *locked));
    } else if (auto* close = std::get_if<message::Close>(&msg->body)) {
      handle_close(link, close->session);
    } else if (!std::holds_alternative<message::KeepAlive>(msg->body)) {
      QLOG(debug, kRxLog, "Transport: {}. Message handling not implemented: {}", config_.qid, message::to_string(*msg));
    }
  }
  return true;
}

QResult<bool> TransportUnicastUniversal::deliver_frame(codec::FrameReader& frame, TransportPriorityRx::Channel& channel,
                                                       sync::Mutex<TransportChannelRx>::Guard& locked,
                                                       RxTurn& turn) const {
  turn.frame.reset();
  turn.channel = nullptr;
  locked->held_by = nullptr;
  auto callback = get_callback();
  if (!callback) {
    QLOG(debug, kRxLog, "Transport: {}. No callback available, dropping messages", config_.qid);
    return true;  // the frame reader skips the frame's messages
  }
  unsigned delivered = 0;
  while (auto msg = frame.next()) {
    QTRY(trigger_callback(*callback, std::move(*msg)));
    if (++delivered % kMessagesPerLook == 0 && turn.budget.exhausted()) {
      frame.pause();
      turn.frame = frame.header();
      turn.channel = &channel;
      locked->held_by = &turn;
      return false;
    }
  }
  return true;
}

TransportPriorityRx::Channel* TransportUnicastUniversal::channel_of(protocol::Priority priority,
                                                                     protocol::Reliability reliability,
                                                                     QError& error) const {
  if (!config_.is_qos && priority != protocol::Priority::Data) {
    error = QERR("Transport: {}. Unknown priority: {}.", config_.qid, priority);
    return nullptr;
  }
  const std::size_t index = config_.is_qos ? static_cast<std::size_t>(priority) : 0;
  return &priority_rx_[index].channel(reliability);
}

QResult<void> TransportUnicastUniversal::read_fragment(const message::Fragment& fragment, TransportChannelRx& locked) {
  const bool accepted = QTRY(verify_sn("Fragment", fragment.reliability, fragment.sn, false, locked));
  if (!accepted) return {};
  DefragBuffer& defrag = locked.defrag;
  if (defrag.is_discarding()) {
    // What is left of a message already dropped would otherwise be reassembled, and its tail
    // handed on as a message of its own. A start marker, where the peer sends them, begins a
    // new message.
    const bool starts = config_.patch != 0 && fragment.ext_first;
    if (!starts) {
      if (!fragment.more) defrag.set_discarding(false);
      return {};
    }
    defrag.set_discarding(false);
  }
  if (config_.patch != 0) {
    if (fragment.ext_first) {
      defrag.clear();
    } else if (defrag.is_empty()) {
      QLOG(trace, kRxLog, "Transport: {}. First fragment received without start marker.", manager_.config->qid);
      return {};
    }
    if (fragment.ext_drop) {
      defrag.clear();
      return {};
    }
  }
  if (defrag.is_empty()) QTRY(defrag.sync(fragment.sn));
  if (auto pushed = defrag.push(fragment.sn, fragment.payload); !pushed) {
    QLOG(warn, kAudit, "[qurel-rx-drop] kind=defrag_push qid={} reliability={} priority={} sn={} error={}", config_.qid,
         fragment.reliability, fragment.ext_qos, fragment.sn, pushed.error().message());
    if (fragment.more) defrag.set_discarding(true);
    return {};
  }
  if (fragment.more) return {};
  auto msg = defrag.defragment();
  defrag.clear();
  if (!msg) {
    QLOG(warn, kAudit, "[qurel-rx-drop] kind=defrag_decode qid={} reliability={} priority={} sn={}", config_.qid,
         fragment.reliability, fragment.ext_qos, fragment.sn);
    return {};
  }
  auto callback = get_callback();
  if (!callback) {
    QLOG(debug, kRxLog, "Transport: {}. No callback available, dropping messages: {}", config_.qid, *msg);
    return {};
  }
  return trigger_callback(*callback, std::move(*msg));
}

QResult<bool> TransportUnicastUniversal::verify_sn(std::string_view type, protocol::Reliability reliability,
                                                   std::uint32_t sn, bool streamed, TransportChannelRx& channel) const {
  const std::uint32_t mask = channel.sn.mask();
  if (type == "Frame" && reliability == protocol::Reliability::BestEffort && !streamed && channel.window) {
    const SeqNumWindowResult seen = QTRY(channel.window->observe(sn));
    switch (seen) {
      case SeqNumWindowResult::Ahead: (void)channel.sn.roll(sn); return true;
      case SeqNumWindowResult::Reordered:
        QLOG(trace, kAudit,
             "[qurel-rx-reorder] action=accept_late qid={} message_type={} received_sn={} high_water_next_sn={}",
             config_.qid, type, sn, (channel.sn.get() + 1) & mask);
        return true;
      case SeqNumWindowResult::Duplicate:
      case SeqNumWindowResult::TooOld:
        QLOG(warn, kAudit,
             "[qurel-rx-drop] kind=invalid_sn reason={} qid={} message_type={} received_sn={} expected_sn={}", seen,
             config_.qid, type, sn, (channel.sn.get() + 1) & mask);
        return false;
    }
  }
  if ((sn & ~mask) != 0) return std::unexpected(seq_num_resolution_error());
  const std::uint32_t gap = (sn - channel.sn.get()) & mask;
  if (gap == 0 || gap > mask / 2) {
    QLOG(warn, kAudit,
         "[qurel-rx-drop] kind=invalid_sn reason=StrictMonotonic qid={} message_type={} received_sn={} expected_sn={}",
         config_.qid, type, sn, (channel.sn.get() + 1) & mask);
    return false;
  }
  QTRY(channel.sn.set(sn));
  if (channel.window) QTRY(channel.window->observe(sn));
  return true;
}

QResult<void> TransportUnicastUniversal::trigger_callback(TransportPeerEventHandler& callback,
                                                          message::NetworkMessage&& msg) const {
  return deliver_to_handler(callback, std::move(msg), shm_);
}

void TransportUnicastUniversal::handle_close(const links::Link& link, bool session) {
  if (!session) {
    schedule_link_removal(link, runtime::QRuntime::Net);
    return;
  }
  manager_.tasks->spawn_with_rt(runtime::QRuntime::Net,
                                [](std::shared_ptr<TransportUnicastUniversal> transport) -> asio::awaitable<void> {
                                  co_await transport->delete_transport();
                                }(shared_from_this()));
}

void TransportUnicastUniversal::schedule_link_removal(links::Link link, runtime::QRuntime pool) {
  manager_.tasks->spawn_with_rt(pool,
                                [](std::shared_ptr<TransportUnicastUniversal> transport,
                                   links::Link link) -> asio::awaitable<void> {
                                  (void)co_await transport->del_link(std::move(link));
                                }(shared_from_this(), std::move(link)));
}

}  // namespace qurel::transport
