#include <velko/track_manager/h264_parameter_sets.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace h264_parameter_sets_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using velko::track_manager::ensure_h264_keyframe_parameter_sets;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Units with their start codes (4 bytes unless the name ends in 3).
const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E};
const Bytes sps3 = {0, 0, 1, 0x27, 0x64, 0x00, 0x28};  // type 7 with other priority bits
const Bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes pps3 = {0, 0, 1, 0x28, 0xEE, 0x3C};
const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
const Bytes forbidden = {0, 0, 1, 0x87, 0x11};  // forbidden-zero bit set: no SPS, PPS or delimiter

TEST(ParameterSetRepair, TheTableOfCases) {
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<Bytes> cache;
    Bytes expected_frame;
    std::optional<Bytes> expected_cache;
    bool inserted;
  };
  const std::optional<Bytes> cached = cat({sps, pps});
  const std::optional<Bytes> none;
  const Case cases[] = {
      {"both sets refresh the cache", cat({aud, sps, pps, idr}), none, cat({aud, sps, pps, idr}), cat({sps, pps}), false},
      {"a delimiter and a slice get both", cat({aud, idr}), cached, cat({aud, sps, pps, idr}), cached, true},
      {"an SPS and a slice get the PPS between them", cat({sps3, idr}), cached, cat({sps3, pps, idr}), cached, true},
      {"a PPS and a slice get the SPS before the PPS", cat({pps3, idr}), cached, cat({sps, pps3, idr}), cached, true},
      {"no cache changes nothing", cat({aud, idr}), none, cat({aud, idr}), none, false},
      {"two of each cache the first", cat({sps, sps3, pps3, pps, idr}), none, cat({sps, sps3, pps3, pps, idr}),
       cat({sps, pps3}), false},
      {"mixed start codes keep their lengths", cat({aud, idr}), cat({sps, pps3}), cat({aud, sps, pps3, idr}),
       cat({sps, pps3}), true},
      {"a forbidden-bit unit is an insertion point", cat({aud, forbidden, idr}), cached,
       cat({aud, sps, pps, forbidden, idr}), cached, true},
      {"no start code appends both", Bytes{0x12, 0x34}, cached, cat({Bytes{0x12, 0x34}, sps, pps}), cached, true},
      {"a trailing start code is no unit", cat({aud, idr, Bytes{0, 0, 1}}), cached,
       cat({aud, sps, pps, idr, Bytes{0, 0, 1}}), cached, true},
      {"only delimiters: both at the end", cat({aud}), cached, cat({aud, sps, pps}), cached, true},
      {"a cache without a PPS inserts only the SPS", cat({aud, idr}), sps, cat({aud, sps, idr}), sps, true},
      {"a cache without the missing set inserts nothing", cat({sps, idr}), sps, cat({sps, idr}), sps, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = c.frame;
    std::optional<Bytes> cache = c.cache;
    EXPECT_EQ(ensure_h264_keyframe_parameter_sets(frame, cache), c.inserted);
    EXPECT_EQ(frame, c.expected_frame);
    EXPECT_EQ(cache, c.expected_cache);
    // A repaired frame needs nothing more.
    const Bytes repaired = frame;
    std::optional<Bytes> again = cache;
    if (c.inserted) {
      EXPECT_FALSE(ensure_h264_keyframe_parameter_sets(frame, again));
      EXPECT_EQ(frame, repaired);
    }
  }
}

}  // namespace
}  // namespace h264_parameter_sets_test
