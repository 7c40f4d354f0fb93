// Subscriber presence of the video tracks: a process-wide set of the track names that have
// subscribers, which the media senders keep current, and a watch of one flag that tells
// whether any track has subscribers (false until a track has one).
// Thread safety: both functions may be called from any thread.
#pragma once

#include <qurel/sync/watch.hpp>

#include <string_view>

namespace velko::network::quic_bw {

// Records whether `track` has subscribers. The flag's watch changes (and wakes its readers)
// only when the flag itself changes, whether or not anyone reads it. A table lock whose
// previous holder failed makes the call do nothing.
void set_track_subscribers(std::string_view track, bool has_subscribers);

// A reader of the flag; its current value counts as seen.
qurel::sync::Watch<bool>::Receiver track_subscribers_flag();

}  // namespace velko::network::quic_bw
