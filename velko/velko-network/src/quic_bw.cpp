#include <velko/network/quic_bw.hpp>

#include <qurel/sync/mutex.hpp>

#include <functional>
#include <set>
#include <string>

namespace velko::network::quic_bw {

namespace {

struct Presence {
  Presence() : flag(qurel::sync::Watch<bool>::make(false).first) {}

  // The flag is compared and stored under the table's lock, so two callers cannot publish
  // their outcomes in the opposite order of their table changes.
  qurel::sync::Mutex<std::set<std::string, std::less<>>> tracks;
  qurel::sync::Watch<bool>::Sender flag;
};

// Made on first use and never destroyed: media threads may call in while the process exits.
Presence& presence() {
  static auto* const instance = new Presence();
  return *instance;
}

}  // namespace

void set_track_subscribers(std::string_view track, bool has_subscribers) {
  Presence& p = presence();
  auto guard = p.tracks.try_lock_checked();
  if (!guard) return;
  auto& tracks = **guard;
  if (has_subscribers) {
    if (tracks.find(track) == tracks.end()) tracks.emplace(track);
  } else if (const auto it = tracks.find(track); it != tracks.end()) {
    tracks.erase(it);
  }
  const bool any = !tracks.empty();
  if (p.flag.borrow() != any) p.flag.send_replace(any);
}

qurel::sync::Watch<bool>::Receiver track_subscribers_flag() { return presence().flag.subscribe(); }

}  // namespace velko::network::quic_bw
