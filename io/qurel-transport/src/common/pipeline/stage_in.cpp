#include <qurel/transport/internal/common/pipeline/stage.hpp>

#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qbuf_writer.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/blocking_section.hpp>

#include <utility>

namespace qurel::transport {

namespace {

constexpr std::string_view kPipelineLog = "qurel::transport::pipeline";

// The generator gives back a number it handed out; it was inside its own mask.
void give_back(SeqNumGenerator& generator, std::uint32_t sn) {
  QUREL_ASSERT(generator.set(sn).has_value(), "a sequence number handed out can be given back");
}

void log_over_deadline(const Deadline& deadline, const message::NetworkMessageRef& msg) {
  QLOG(trace, kPipelineLog, "Qurel message dropped because it's over the deadline {}: {}", to_string(deadline.wait_time()), msg);
}

// The refill permit when it is there already, so that a wait that need not wait costs no
// stand-in; nothing when it would have to wait.
std::optional<QResult<void>> take_at_once(const sync::event::Waiter& refill) {
  QResult<void> taken = refill.wait_deadline(std::chrono::steady_clock::time_point::min());
  if (!taken && taken.error().is<sync::event::DeadlineReached>()) return std::nullopt;
  return taken;
}

// A queue's waiting bit, up while its holder waits for a batch.
class WaitingBit {
 public:
  explicit WaitingBit(Current& current) : current_(current) { current_.status().set_waiting(current_.bit()); }
  ~WaitingBit() { current_.status().clear_waiting(current_.bit()); }
  WaitingBit(const WaitingBit&) = delete;
  WaitingBit& operator=(const WaitingBit&) = delete;

 private:
  Current& current_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// StageInOut, StageInRefill

void StageInOut::move_batch(WBatch batch) {
  (void)ring_.push(std::move(batch));  // a refused (ephemeral) batch is freed here
  backoff_->bytes.store(0, std::memory_order_relaxed);
  if (wake_on_push_) wake();
}

void StageInOut::notify(std::uint16_t bytes) {
  backoff_->bytes.store(bytes, std::memory_order_relaxed);
  if (wake_on_push_ && !backoff_->active.load(std::memory_order_relaxed)) wake();
}

void StageInOut::wake() { (void)out_.notify(); }  // no consumer left: nobody to wake

std::optional<WBatch> StageInRefill::pull() {
  if (auto batch = ring_.pull()) return batch;
  if (allocated_ < max_) {
    ++allocated_;
    return WBatch::create(config_);
  }
  return std::nullopt;
}

bool StageInRefill::wait() const {
  if (auto at_once = take_at_once(refill_)) return at_once->has_value();
  return runtime::blocking_section([&] { return refill_.wait().has_value(); });
}

std::optional<bool> StageInRefill::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::optional<QResult<void>> at_once = take_at_once(refill_);
  QResult<void> waited = at_once ? std::move(*at_once)
                                 : runtime::blocking_section([&] { return refill_.wait_deadline(deadline); });
  if (waited) return true;
  if (waited.error().is<sync::event::DeadlineReached>()) return std::nullopt;
  return false;
}

// ---------------------------------------------------------------------------------------------
// StageIn

StageIn::Acquired StageIn::acquire(CurrentGuard& current, Deadline& deadline, std::optional<WBatch>& out) {
  for (;;) {
    if (current->has_value()) {
      out = std::move(*current);
      current->reset();
      return Acquired::Batch;
    }
    if (auto fresh = s_ref_.pull()) {
      fresh->clear();
      s_out_.backoff().first_write.store(pipeline_micros(clock_->now()), std::memory_order_relaxed);
      out = std::move(fresh);
      return Acquired::Batch;
    }
    const auto now = clock_->now();
    std::optional<bool> waited;
    const Deadline::State state = deadline.compute(now);
    // Only the consumer gives a batch back: make sure it is awake to do so.
    if (state != Deadline::State::NoWait && !s_out_.wakes_on_push()) s_out_.wake();
    if (state == Deadline::State::NoWait) return Acquired::Dropped;
    QLOG(trace, kPipelineLog, "A push waits for a free batch ({})", to_string(deadline.wait_time()));
    const WaitingBit waiting(*current_);
    switch (state) {
      case Deadline::State::NoWait: break;
      case Deadline::State::Unbounded: waited = s_ref_.wait(); break;
      case Deadline::State::At: {
        // The deadline is on the pipeline's clock; the wait runs on the steady clock.
        const auto left = deadline.instant() > now ? deadline.instant() - now : PipelineClock::time_point::duration{};
        waited = s_ref_.wait_until(std::chrono::steady_clock::now() + left);
        break;
      }
      case Deadline::State::NotComputed: QUREL_ASSERT(false, "a computed deadline has a state"); break;
    }
    if (!waited) return Acquired::Dropped;
    if (!*waited) return Acquired::Closed;
  }
}

void StageIn::finish(std::optional<CurrentGuard>& current, WBatch batch, const message::NetworkMessageRef& msg) {
  if (batching_ && !msg.qos().is_express()) {
    const auto bytes = static_cast<std::uint16_t>(batch.len());
    **current = std::move(batch);
    current.reset();
    s_out_.notify(bytes);
  } else {
    s_out_.move_batch(std::move(batch));
    current.reset();
  }
}

PushResult StageIn::push_network_message(const message::NetworkMessageRef& msg, protocol::Priority priority,
                                         Deadline& deadline) {
  std::optional<CurrentGuard> current(current_->slot().lock(kPipelineLockInvariant));
  current_->status().mark_pending(current_->bit());

  // Most small messages join the open Frame of the batch being filled, and that batch stays
  // where it is: written in place, not moved out of the queue and back for each message.
  if (batching_ && !msg.qos().is_express() && (*current)->has_value()) {
    WBatch& open = ***current;
    if (open.encode(msg) == BatchEncode::Ok) {
      const auto bytes = static_cast<std::uint16_t>(open.len());
      current.reset();
      s_out_.notify(bytes);
      return true;
    }
  }

  std::optional<WBatch> batch;
  switch (acquire(*current, deadline, batch)) {
    case Acquired::Closed: return std::unexpected(TransportClosed{});
    case Acquired::Dropped: log_over_deadline(deadline, msg); return false;
    case Acquired::Batch: break;
  }
  BatchEncode encoded = batch->encode(msg);
  if (encoded == BatchEncode::Ok) {
    finish(current, std::move(*batch), msg);
    return true;
  }

  // A new Frame: the channel stays locked until the push returns, after Current is released.
  auto channel = priority_tx_.channel(msg.reliability()).lock(kChannelLockInvariant);
  const std::uint32_t sn = channel->sn.get();
  const message::FrameHeader header{msg.reliability(), sn, priority};
  if (encoded == BatchEncode::NewFrame && batch->encode(msg, header) == BatchEncode::Ok) {
    finish(current, std::move(*batch), msg);
    return true;
  }
  if (!batch->is_empty()) {
    s_out_.move_batch(std::move(*batch));
    batch.reset();
    switch (acquire(*current, deadline, batch)) {
      case Acquired::Closed: return std::unexpected(TransportClosed{});
      case Acquired::Dropped:
        give_back(channel->sn, sn);
        log_over_deadline(deadline, msg);
        return false;
      case Acquired::Batch: break;
    }
  }
  if (batch->encode(msg, header) == BatchEncode::Ok) {
    finish(current, std::move(*batch), msg);
    return true;
  }
  return fragment(current, *channel, std::move(*batch), msg, priority, sn, deadline);
}

PushResult StageIn::push_transport_message(const message::TransportMessage& msg, Deadline& deadline) {
  std::optional<CurrentGuard> current(current_->slot().lock(kPipelineLockInvariant));
  current_->status().mark_pending(current_->bit());
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<WBatch> batch;
    switch (acquire(*current, deadline, batch)) {
      case Acquired::Closed: return std::unexpected(TransportClosed{});
      case Acquired::Dropped: return false;
      case Acquired::Batch: break;
    }
    if (batch->encode(msg).has_value()) {
      s_out_.move_batch(std::move(*batch));
      current.reset();
      return true;
    }
    if (batch->is_empty()) {
      **current = std::move(*batch);
      return false;
    }
    // Full: send what it holds and try once more in a fresh batch.
    s_out_.move_batch(std::move(*batch));
  }
  return false;
}

PushResult StageIn::fragment(std::optional<CurrentGuard>& current, TransportChannelTx& channel, WBatch empty,
                             const message::NetworkMessageRef& msg, protocol::Priority priority, std::uint32_t sn,
                             Deadline& deadline) {
  **current = std::move(empty);
  fragbuf_.clear();
  {
    buffers::QBufWriter writer(fragbuf_);
    QUREL_ASSERT(codec::write_network_message(writer, msg).has_value(),
                 "a network message always serialises into a growable buffer");
  }
  message::FragmentHeader header{msg.reliability(), true, sn, priority, true, false};
  buffers::QBufReader reader(fragbuf_);
  // On a stream without compression the payload is not copied: a batch refers to slices of
  // the message and takes a train of Fragments, which leaves in one gathered write.
  const bool shared = config_.is_streamed && !config_.is_compression;
  std::optional<WBatch> train;
  while (reader.can_read()) {
    if (train) {
      if (train->encode_shared(reader, header)) {
        header.sn = channel.sn.get();
        continue;
      }
      s_out_.move_batch(std::move(*train));
      train.reset();
      deadline.advance(clock_->now());
    }
    std::optional<WBatch> batch;
    const Acquired acquired = acquire(*current, deadline, batch);
    if (acquired == Acquired::Closed) {
      fragbuf_.clear();
      return std::unexpected(TransportClosed{});
    }
    if (acquired == Acquired::Dropped) {
      if (header.ext_first) {
        give_back(channel.sn, header.sn);
      } else {
        // Part of the message left: tell the receiver to drop what it collected.
        WBatch drop = WBatch::new_ephemeral(config_);
        header.ext_drop = true;
        (void)drop.encode_header_only(header);
        s_out_.move_batch(std::move(drop));
      }
      fragbuf_.clear();
      log_over_deadline(deadline, msg);
      return false;
    }
    if (!(shared ? batch->encode_shared(reader, header) : batch->encode(reader, header))) {
      give_back(channel.sn, header.sn);
      **current = std::move(*batch);
      QLOG(warn, kPipelineLog, "Qurel message dropped because it can not be fragmented: {}", msg);
      fragbuf_.clear();
      return true;
    }
    header.sn = channel.sn.get();
    header.ext_first = false;
    if (shared) {
      train = std::move(batch);
      continue;
    }
    s_out_.move_batch(std::move(*batch));
    deadline.advance(clock_->now());
  }
  if (train) s_out_.move_batch(std::move(*train));
  fragbuf_.clear();
  return true;
}

}  // namespace qurel::transport
