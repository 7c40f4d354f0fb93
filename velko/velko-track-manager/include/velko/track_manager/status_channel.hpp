// The status channel of the dynamic tracks: a bounded channel of 64 TrackStatus records. The
// manager makes it and keeps one sender for its whole life; each dynamic track's worker and
// each "starting" task get a copy; the request loop takes the receiver and publishes what
// arrives. A closed channel (the request loop has ended) refuses every status, and producers
// ignore that.
// Thread safety: as qurel::sync::Channel.
#pragma once

#include <velko/track_manager/track_status.hpp>

#include <qurel/sync/channel.hpp>

#include <cstddef>
#include <utility>

namespace velko::track_manager {

namespace asio = qurel::asio;

inline constexpr std::size_t kStatusChannelCapacity = 64;

using StatusSender = qurel::sync::Channel<TrackStatus>::Sender;
using StatusReceiver = qurel::sync::Channel<TrackStatus>::Receiver;

inline std::pair<StatusSender, StatusReceiver> make_status_channel() {
  return qurel::sync::Channel<TrackStatus>::make(kStatusChannelCapacity);
}

// Queues `status` the way its word asks: a waiting word is offered without waiting and
// dropped when the channel is full or closed, so a slow request loop never holds up a
// track's start-up; every other word waits for room, so no "running", "error" or "stopped"
// is lost. A refusal of a closed channel is ignored.
inline asio::awaitable<void> queue_status(const StatusSender& sender, TrackStatus status) {
  if (status_word::is_waiting(status.status)) {
    (void)sender.try_send(std::move(status));
    co_return;
  }
  (void)co_await sender.send(std::move(status));
}

}  // namespace velko::track_manager
