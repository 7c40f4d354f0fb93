#include <velko/media_types/lidar_mask.hpp>
#include <velko/media_types/lidar_sidecar_message.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace lidar_test {
namespace {

using namespace velko::media_types;

// The run lengths of a mask, read back from their big-endian form.
std::vector<std::uint32_t> runs_of(const std::vector<std::byte>& mask) {
  EXPECT_EQ(mask.size() % 4, 0U);
  std::vector<std::uint32_t> runs;
  for (std::size_t i = 0; i + 4 <= mask.size(); i += 4) {
    std::uint32_t run = 0;
    for (std::size_t k = 0; k < 4; ++k) run = (run << 8) | std::to_integer<std::uint32_t>(mask[i + k]);
    runs.push_back(run);
  }
  return runs;
}

TEST(LidarMaskRuns, AlternateValidAndInvalidStartingWithValid) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> valid;
    std::vector<std::uint32_t> runs;
  };
  const Case cases[] = {
      {.name = "a first pixel without a return begins with a zero run", .valid = {0, 0, 1, 1, 1, 0}, .runs = {0, 2, 3, 1}},
      {.name = "all valid", .valid = {1, 1, 1, 1}, .runs = {4}},
      {.name = "all invalid", .valid = {0, 0, 0}, .runs = {0, 3}},
      {.name = "any non-zero flag is a return", .valid = {7, 255, 0, 1}, .runs = {2, 1, 1}},
      {.name = "no pixels", .valid = {}, .runs = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runs_of(encode_mask_runs(c.valid)), c.runs);
  }
}

LidarFrameMask mask_with(std::uint64_t capture_us) {
  LidarFrameMask mask;
  mask.capture_us = capture_us;
  return mask;
}

TEST(LidarMaskQueue, ANinthMaskEvictsTheOldest) {
  LidarMaskQueue queue;
  for (std::uint64_t pts = 1; pts <= 9; ++pts) queue.push(pts * 100, mask_with(pts));
  EXPECT_EQ(queue.take(100), std::nullopt);
  EXPECT_EQ(queue.take(200), mask_with(2));
  EXPECT_EQ(queue.take(900), mask_with(9));
}

TEST(LidarMaskQueue, TakeDiscardsEarlierPairsAndKeepsLaterOnes) {
  LidarMaskQueue queue;
  queue.push(100, mask_with(1));
  queue.push(200, mask_with(2));
  queue.push(300, mask_with(3));
  EXPECT_EQ(queue.take(200), mask_with(2));
  EXPECT_EQ(queue.take(100), std::nullopt);  // discarded by the take of 200
  EXPECT_EQ(queue.take(250), std::nullopt);  // no pair at 250: 300 stays
  EXPECT_EQ(queue.take(300), mask_with(3));
}

std::uint64_t frame_seq_of(const LidarSidecarMessage& message) { return std::get<LidarMaskMessage>(message).frame_seq; }

TEST(LidarSidecarChannel, AMessageSentWhile32ArePendingIsDroppedAndThe32Stay) {
  auto [channel, receiver] = make_lidar_sidecar_channel();
  auto calibration = std::make_unique<CalibrationPayload>();
  calibration->track = "lidar";
  channel.send(std::move(calibration));
  for (std::uint64_t seq = 1; seq <= 32; ++seq) {
    LidarMaskMessage mask;
    mask.frame_seq = seq;
    channel.send(std::move(mask));
  }

  auto first = receiver.try_receive();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(std::get<std::unique_ptr<CalibrationPayload>>(**first)->track, "lidar");
  for (std::uint64_t seq = 1; seq <= 31; ++seq) {
    auto message = receiver.try_receive();
    ASSERT_TRUE(message && *message) << seq;
    EXPECT_EQ(frame_seq_of(**message), seq);
  }
  auto after = receiver.try_receive();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value()) << "the 33rd message (frame 32) was dropped";
}

}  // namespace
}  // namespace lidar_test
