#include <velko/track_manager/h264_parameter_sets.hpp>

#include <velko/pipeline/codec.hpp>

#include <span>

namespace velko::track_manager {

namespace detail::h264_parameter_sets {

constexpr std::uint8_t kSps = 7;
constexpr std::uint8_t kPps = 8;
constexpr std::uint8_t kAud = 9;

// A unit with its start code: where the start code begins, and where the unit ends.
struct Placed {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// What one walk over a buffer's units finds: the first SPS and PPS, and where the first unit
// that is not a delimiter, and the first that is neither a delimiter nor an SPS, begin.
struct Walk {
  std::optional<Placed> sps;
  std::optional<Placed> pps;
  std::optional<std::size_t> first_not_aud;
  std::optional<std::size_t> first_not_aud_or_sps;
};

Walk walk(std::span<const std::uint8_t> bytes) {
  Walk w;
  pipeline::codec::AnnexBNals units(bytes);
  while (auto item = units.next()) {
    if (!*item) continue;  // a start code that ends the buffer is no unit
    const pipeline::codec::AnnexBNal& unit = **item;
    const std::uint8_t type = unit.data[0] & 0x9F;
    const auto data_at = static_cast<std::size_t>(unit.data.data() - bytes.data());
    const Placed placed{.begin = unit.start_code_offset, .end = data_at + unit.data.size()};
    if (type == kSps && !w.sps) w.sps = placed;
    if (type == kPps && !w.pps) w.pps = placed;
    if (type != kAud && !w.first_not_aud) w.first_not_aud = placed.begin;
    if (type != kAud && type != kSps && !w.first_not_aud_or_sps) w.first_not_aud_or_sps = placed.begin;
  }
  return w;
}

std::span<const std::uint8_t> piece(std::span<const std::uint8_t> bytes, const Placed& p) {
  return bytes.subspan(p.begin, p.end - p.begin);
}

}  // namespace detail::h264_parameter_sets

bool ensure_h264_keyframe_parameter_sets(std::vector<std::uint8_t>& frame, std::optional<std::vector<std::uint8_t>>& cache) {
  using namespace detail::h264_parameter_sets;
  const Walk found = walk(frame);
  if (found.sps && found.pps) {
    const std::span<const std::uint8_t> bytes(frame);
    const auto sps = piece(bytes, *found.sps);
    const auto pps = piece(bytes, *found.pps);
    std::vector<std::uint8_t> sets;
    sets.reserve(sps.size() + pps.size());
    sets.insert(sets.end(), sps.begin(), sps.end());
    sets.insert(sets.end(), pps.begin(), pps.end());
    cache = std::move(sets);
    return false;
  }
  if (!cache) return false;
  const std::span<const std::uint8_t> cached(*cache);
  const Walk in_cache = walk(cached);
  std::size_t sps_inserted = 0;
  if (!found.sps && in_cache.sps) {
    const auto sps = piece(cached, *in_cache.sps);
    const std::size_t at = found.first_not_aud.value_or(frame.size());
    frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at), sps.begin(), sps.end());
    sps_inserted = sps.size();
  }
  // The frame as it now is: the SPS went in before the first unit that is no delimiter, so the
  // first unit that is neither a delimiter nor an SPS moved by its length (and is the frame's end
  // when there was none).
  bool pps_inserted = false;
  if (!found.pps && in_cache.pps) {
    const auto pps = piece(cached, *in_cache.pps);
    const std::size_t at = found.first_not_aud_or_sps ? *found.first_not_aud_or_sps + sps_inserted : frame.size();
    frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at), pps.begin(), pps.end());
    pps_inserted = true;
  }
  return sps_inserted != 0 || pps_inserted;
}

}  // namespace velko::track_manager
