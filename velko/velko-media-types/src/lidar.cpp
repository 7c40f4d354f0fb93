#include <velko/media_types/lidar_mask.hpp>
#include <velko/media_types/lidar_sidecar_message.hpp>

#include <limits>

namespace velko::media_types {

namespace detail::lidar {

void append_run(std::vector<std::byte>& out, std::uint32_t run) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((run >> shift) & 0xFF));
}

}  // namespace detail::lidar

std::vector<std::byte> encode_mask_runs(std::span<const std::uint8_t> valid) {
  std::vector<std::byte> out;
  if (valid.empty()) return out;
  bool expect_valid = true;
  std::uint32_t run = 0;
  for (const std::uint8_t flag : valid) {
    if ((flag != 0) != expect_valid) {
      detail::lidar::append_run(out, run);
      expect_valid = !expect_valid;
      run = 0;
    } else if (run == std::numeric_limits<std::uint32_t>::max()) {
      detail::lidar::append_run(out, run);
      detail::lidar::append_run(out, 0);
      run = 0;
    }
    ++run;
  }
  detail::lidar::append_run(out, run);
  return out;
}

void LidarMaskQueue::push(std::uint64_t pts_us, LidarFrameMask mask) {
  auto pairs = pairs_.lock();
  if (pairs->size() >= kCapacity) pairs->pop_front();
  pairs->emplace_back(pts_us, std::move(mask));
}

std::optional<LidarFrameMask> LidarMaskQueue::take(std::uint64_t pts_us) {
  auto pairs = pairs_.lock();
  while (!pairs->empty() && pairs->front().first < pts_us) pairs->pop_front();
  if (pairs->empty() || pairs->front().first != pts_us) return std::nullopt;
  std::optional<LidarFrameMask> mask(std::move(pairs->front().second));
  pairs->pop_front();
  return mask;
}

void LidarSidecarChannel::send(LidarSidecarMessage message) const { (void)sender_.try_send(std::move(message)); }

std::pair<LidarSidecarChannel, LidarSidecarReceiver> make_lidar_sidecar_channel() {
  auto [sender, receiver] = qurel::sync::Channel<LidarSidecarMessage>::make(kLidarSidecarCapacity);
  return {LidarSidecarChannel(std::move(sender)), std::move(receiver)};
}

}  // namespace velko::media_types
