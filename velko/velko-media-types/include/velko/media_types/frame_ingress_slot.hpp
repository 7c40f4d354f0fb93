// IngressState: the one-frame mailbox of a caller-fed video track. The application pushes frames
// (the frame-ingress facade), the track's source thread takes them; a push replaces a frame not
// yet taken, so a caller faster than the source loses all but its newest frame, and a take
// empties the slot. It also carries the track's name and the frame size the track expects
// (absent for variable-size input such as compressed frames). VideoFrameIngressReceiver is the
// counted handle both sides hold: its copies reach one slot, and it is never empty.
// Thread safety: push and take may be called from any threads at once; the slot's lock is held
// only to swap the frame in or out.
#pragma once

#include <qurel/sync/mutex.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velko::media_types {

class IngressState {
 public:
  IngressState(std::string track_name, std::optional<std::size_t> expected_size)
      : track_name_(std::move(track_name)), expected_size_(expected_size) {}
  IngressState(const IngressState&) = delete;
  IngressState& operator=(const IngressState&) = delete;

  const std::string& track_name() const { return track_name_; }
  std::optional<std::size_t> expected_size() const { return expected_size_; }

  // Puts `frame` in the slot, dropping a frame that was not taken yet.
  void push(std::vector<std::byte> frame);
  // Takes the frame out of the slot, leaving it empty; nothing when it is empty.
  std::optional<std::vector<std::byte>> take();

 private:
  // Constant after construction.
  const std::string track_name_;
  const std::optional<std::size_t> expected_size_;
  qurel::sync::Mutex<std::optional<std::vector<std::byte>>> latest_;
};

class VideoFrameIngressReceiver {
 public:
  // A new, empty slot.
  VideoFrameIngressReceiver(std::string track_name, std::optional<std::size_t> expected_size)
      : state_(std::make_shared<IngressState>(std::move(track_name), expected_size)) {}

  IngressState& operator*() const { return *state_; }
  IngressState* operator->() const { return state_.get(); }

 private:
  std::shared_ptr<IngressState> state_;
};

}  // namespace velko::media_types
