// Keyframes that subscribers can start from: H.264 encoders do not always repeat the sequence and
// picture parameter sets (SPS, PPS) before each keyframe, so a track remembers the sets of its
// last keyframe that carried both and puts them into later keyframes that lack one.
// Frames are Annex-B byte streams; a unit's type is its first byte masked with 0x9F (so a unit
// with the forbidden-zero bit set is no SPS, PPS or delimiter). The cache holds one SPS and one
// PPS unit back to back, each with the start code (3 or 4 bytes) it had where it was copied from;
// the track empties it whenever its pipeline is rebuilt or its output resolution changes.
// Thread safety: a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velko::track_manager {

// A frame with both sets refreshes the cache from its first SPS and first PPS and is left as it
// is. A frame lacking one gets the cached one: an SPS before the first unit that is not a
// delimiter, a PPS before the first unit that is neither a delimiter nor an SPS (at the end when
// there is none). True when something was inserted. Every original byte stays, in order.
bool ensure_h264_keyframe_parameter_sets(std::vector<std::uint8_t>& frame, std::optional<std::vector<std::uint8_t>>& cache);

}  // namespace velko::track_manager
