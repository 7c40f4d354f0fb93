// The sequence-number state of one priority, per reliability. TransportPriorityTx holds the
// generators that Frames and Fragments sent with that priority draw from, shared by every
// link of a transport; TransportPriorityRx the receive channels (last accepted number,
// reassembly buffer, and for best effort the optional reorder window).
// Copies share the channels. Each channel sits behind its own mutex; no code holds both
// channels of a priority at once. Inside a pipeline push the channel is locked last (after
// the queue's stage and current batch).
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/mutex.hpp>
#include <qurel/transport/internal/common/defragmentation.hpp>
#include <qurel/transport/internal/common/seq_num.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace qurel::transport {

// The stop text when a channel's lock is found poisoned.
inline constexpr std::string_view kChannelLockInvariant =
    "a sequence-number channel is never locked after a thread failed while holding it";

struct TransportChannelTx {
  SeqNumGenerator sn;
};

class TransportPriorityTx {
 public:
  using Channel = sync::Mutex<TransportChannelTx>;

  // Both generators start at 0 with the resolution's mask.
  static QResult<TransportPriorityTx> create(protocol::Bits resolution);

  // Sets the next reliable number, then the next best-effort number. Error: the resolution
  // error for a value outside the mask; the channels set before it keep their new value.
  QResult<void> sync(const message::PrioritySn& next) const;

  Channel& channel(protocol::Reliability reliability) const {
    return reliability == protocol::Reliability::Reliable ? *reliable_ : *best_effort_;
  }
  Channel& reliable() const { return *reliable_; }
  Channel& best_effort() const { return *best_effort_; }

 private:
  TransportPriorityTx(std::shared_ptr<Channel> reliable, std::shared_ptr<Channel> best_effort)
      : reliable_(std::move(reliable)), best_effort_(std::move(best_effort)) {}

  std::shared_ptr<Channel> reliable_;
  std::shared_ptr<Channel> best_effort_;
};

struct TransportChannelRx {
  // Best effort on unicast transports configured with a reorder window only.
  std::optional<SeqNumWindow> window;
  DefragBuffer defrag;
  // The last number accepted in order.
  SeqNum sn;
  // The read loop (its RxTurn) that stopped inside a Frame of this channel to let its worker's
  // other tasks run: no other Frame or Fragment of the channel is delivered until it goes on.
  const void* held_by = nullptr;
};

class TransportPriorityRx {
 public:
  using Channel = sync::Mutex<TransportChannelRx>;

  // Channels at number 0; a reorder window (best effort only) when `reorder_window` is not 0.
  // Errors: those of SeqNumWindow::create.
  static QResult<TransportPriorityRx> create(protocol::Bits resolution, std::uint64_t max_message_size,
                                             std::uint64_t reorder_window);

  // Aligns each channel with the peer's first numbers: the channel's last number, its window
  // and its reassembly buffer all become the number before the first (the mask before 0).
  // Reliable first, then best effort, never both locked. Error: the resolution error for a
  // number outside the mask; that channel and the ones after it are left as they were.
  QResult<void> sync(const message::PrioritySn& initial) const;

  Channel& channel(protocol::Reliability reliability) const {
    return reliability == protocol::Reliability::Reliable ? *reliable_ : *best_effort_;
  }
  Channel& reliable() const { return *reliable_; }
  Channel& best_effort() const { return *best_effort_; }

 private:
  TransportPriorityRx(std::shared_ptr<Channel> reliable, std::shared_ptr<Channel> best_effort)
      : reliable_(std::move(reliable)), best_effort_(std::move(best_effort)) {}

  std::shared_ptr<Channel> reliable_;
  std::shared_ptr<Channel> best_effort_;
};

}  // namespace qurel::transport
