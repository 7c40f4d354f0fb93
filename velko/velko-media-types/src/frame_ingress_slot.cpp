#include <velko/media_types/frame_ingress_slot.hpp>

#include <utility>

namespace velko::media_types {

void IngressState::push(std::vector<std::byte> frame) {
  std::optional<std::vector<std::byte>> replaced(std::move(frame));
  {
    auto latest = latest_.lock();
    latest->swap(replaced);
  }
  // `replaced` (an unread frame) is freed here, outside the lock.
}

std::optional<std::vector<std::byte>> IngressState::take() {
  std::optional<std::vector<std::byte>> frame;
  auto latest = latest_.lock();
  latest->swap(frame);
  return frame;
}

}  // namespace velko::media_types
