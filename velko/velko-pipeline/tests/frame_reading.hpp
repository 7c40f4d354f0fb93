// Helpers of the pipeline tests that read tracks' frames.
#pragma once

#include <velko/media_types/video_types.hpp>
#include <velko/pipeline/codec.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>

namespace velko::pipeline_tests {

// The track's next frame; a failure (and an empty frame) when none comes within 60 s.
inline media_types::video_types::EncodedFrame next_frame(media_types::VideoTrackHandle& h) {
  auto got = h.frames.receive_blocking(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(got && *got) << "no frame within 60 s";
  return got && *got ? std::move(**got) : media_types::video_types::EncodedFrame{};
}

// The key fields of the first SPS of an H.264 frame.
inline std::optional<pipeline::codec::SpsKeyFields> sps_of(const media_types::video_types::EncodedFrame& f) {
  namespace codec = pipeline::codec;
  codec::AnnexBNals it(std::span(reinterpret_cast<const std::uint8_t*>(f.data.data()), f.data.size()));
  while (auto item = it.next()) {
    if (item->has_value() && ((*item)->data[0] & 0x1F) == 7) {
      return codec::extract_sps_key_fields(codec::remove_emulation_prevention((*item)->data.subspan(1)));
    }
  }
  return std::nullopt;
}

}  // namespace velko::pipeline_tests
