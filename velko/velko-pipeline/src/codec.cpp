#include <velko/pipeline/codec.hpp>

#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <utility>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

namespace velko::pipeline::codec {

namespace detail::codec {

constexpr std::string_view kLog = "velko_network::codec";

// The first start code at or after `from`: its offset and length (3 for 00 00 01, 4 for
// 00 00 00 01), or the buffer's size and 0. The earliest 00 00 01 decides: a zero just before it
// (and not before `from`) makes it a 4-byte code. Sixteen positions are tested at once for a pair
// of zeros (compressed data seldom holds one, so whole blocks are passed over); only a pair is
// looked at further. The tail is read a third of a byte at a time: above 1, no code can end
// within the next three bytes.
std::pair<std::size_t, std::size_t> found_at(const std::uint8_t* d, std::size_t j, std::size_t from) {
  if (j > from && d[j - 1] == 0) return {j - 1, 4};
  return {j, 3};
}

std::pair<std::size_t, std::size_t> find_start_code(std::span<const std::uint8_t> b, std::size_t from) {
  const std::size_t n = b.size();
  const std::uint8_t* d = b.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const auto zeros = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)), zero)));
    if (zeros == 0) continue;
    // Bit k: d[i + k] and d[i + k + 1] are zero; the pair at 15 needs the next block's first byte.
    unsigned pairs = zeros & (zeros >> 1);
    if ((zeros & 0x8000U) != 0 && i + 16 < n && d[i + 16] == 0) pairs |= 0x8000U;
    while (pairs != 0) {
      const std::size_t j = i + static_cast<std::size_t>(__builtin_ctz(pairs));
      if (j + 2 < n && d[j + 2] == 1) return found_at(d, j, from);
      pairs &= pairs - 1;
    }
  }
#endif
  std::size_t p = i + 2;  // where a 00 00 01 beginning at i would end
  while (p < n) {
    const std::uint8_t c = d[p];
    if (c > 1) {
      p += 3;
    } else if (c == 0) {
      ++p;
    } else if (d[p - 1] != 0 || d[p - 2] != 0) {
      p += 3;
    } else {
      return found_at(d, p - 2, from);
    }
  }
  return {n, 0};
}

// Reads SPS syntax elements and, when a writer is given, copies each one to it unchanged. The
// first read past the end marks the walk failed; every later read returns 0 without reading,
// so loops whose counts come from the data end as soon as the data does.
class SpsCopier {
 public:
  SpsCopier(BitReader& in, BitWriter* out) : in_(in), out_(out) {}

  std::uint32_t bits(unsigned n) {
    const std::uint32_t v = skip_bits(n);
    if (out_ != nullptr && !failed_) out_->write_bits(v, n);
    return v;
  }
  std::uint32_t ue() {
    const std::uint32_t v = skip_ue();
    if (out_ != nullptr && !failed_) out_->write_ue(v);
    return v;
  }
  std::int32_t se() {
    const std::optional<std::int32_t> v = failed_ ? std::nullopt : in_.read_se();
    if (!v) return fail();
    if (out_ != nullptr) out_->write_se(*v);
    return *v;
  }
  // Reads without copying.
  std::uint32_t skip_bits(unsigned n) {
    const std::optional<std::uint32_t> v = failed_ ? std::nullopt : in_.read_bits(n);
    return v ? *v : static_cast<std::uint32_t>(fail());
  }
  std::uint32_t skip_ue() {
    const std::optional<std::uint32_t> v = failed_ ? std::nullopt : in_.read_ue();
    return v ? *v : static_cast<std::uint32_t>(fail());
  }

  bool failed() const { return failed_; }
  BitWriter* out() const { return out_; }

 private:
  int fail() {
    failed_ = true;
    return 0;
  }

  BitReader& in_;
  BitWriter* out_;
  bool failed_ = false;
};

// What the rest of the SPS needs from the part before the VUI.
struct SpsHead {
  std::uint8_t profile_idc = 0;
  std::uint8_t level_idc = 0;
  std::uint32_t max_num_ref_frames = 0;
  std::uint32_t width_mbs_minus1 = 0;
  std::uint32_t height_map_units_minus1 = 0;
  bool frame_mbs_only = false;
  std::uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
};

bool has_chroma_format_fields(std::uint8_t profile_idc) {
  switch (profile_idc) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122:
    case 128: case 134: case 135: case 138: case 139: case 244:
      return true;
    default:
      return false;
  }
}

void scaling_list(SpsCopier& c, int size) {
  // The deltas come from outside: 64-bit sums and a non-negative modulus keep them defined.
  std::int64_t last = 8;
  for (int j = 0; j < size && !c.failed(); ++j) {
    const std::int64_t next = ((last + c.se() + 256) % 256 + 256) % 256;
    if (next == 0) return;  // the rest of the list repeats `last`: nothing more is coded
    last = next;
  }
}

// seq_parameter_set_data up to, not including, vui_parameters_present_flag.
bool walk_sps_head(SpsCopier& c, SpsHead& h) {
  h.profile_idc = static_cast<std::uint8_t>(c.bits(8));
  c.bits(8);  // constraint flags
  h.level_idc = static_cast<std::uint8_t>(c.bits(8));
  c.ue();  // seq_parameter_set_id
  if (has_chroma_format_fields(h.profile_idc)) {
    const std::uint32_t chroma_format_idc = c.ue();
    if (chroma_format_idc == 3) c.bits(1);  // separate_colour_plane_flag
    c.ue();                                 // bit_depth_luma_minus8
    c.ue();                                 // bit_depth_chroma_minus8
    c.bits(1);                              // qpprime_y_zero_transform_bypass_flag
    if (c.bits(1) != 0) {                   // seq_scaling_matrix_present_flag
      const int lists = chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists && !c.failed(); ++i) {
        if (c.bits(1) != 0) scaling_list(c, i < 6 ? 16 : 64);
      }
    }
  }
  c.ue();  // log2_max_frame_num_minus4
  const std::uint32_t poc_type = c.ue();
  if (poc_type == 0) {
    c.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    c.bits(1);  // delta_pic_order_always_zero_flag
    c.se();     // offset_for_non_ref_pic
    c.se();     // offset_for_top_to_bottom_field
    const std::uint32_t cycle = c.ue();
    for (std::uint32_t i = 0; i < cycle && !c.failed(); ++i) c.se();
  }
  h.max_num_ref_frames = c.ue();
  c.bits(1);  // gaps_in_frame_num_value_allowed_flag
  h.width_mbs_minus1 = c.ue();
  h.height_map_units_minus1 = c.ue();
  h.frame_mbs_only = c.bits(1) != 0;
  if (!h.frame_mbs_only) c.bits(1);  // mb_adaptive_frame_field_flag
  c.bits(1);                         // direct_8x8_inference_flag
  if (c.bits(1) != 0) {              // frame_cropping_flag
    h.crop_left = c.ue();
    h.crop_right = c.ue();
    h.crop_top = c.ue();
    h.crop_bottom = c.ue();
  }
  return !c.failed();
}

void hrd_parameters(SpsCopier& c) {
  const std::uint32_t cpb_cnt_minus1 = c.ue();
  c.bits(4);  // bit_rate_scale
  c.bits(4);  // cpb_size_scale
  // Each CPB costs at least 3 bits, so a count from garbage ends with the data.
  for (std::uint64_t i = 0; i <= cpb_cnt_minus1 && !c.failed(); ++i) {
    c.ue();     // bit_rate_value_minus1
    c.ue();     // cpb_size_value_minus1
    c.bits(1);  // cbr_flag
  }
  for (int i = 0; i < 4; ++i) c.bits(5);  // the four delay and offset lengths
}

void write_default_restriction(BitWriter& w, std::uint32_t max_num_ref_frames) {
  w.write_bits(1, 1);  // motion_vectors_over_pic_boundaries_flag
  w.write_ue(0);       // max_bytes_per_pic_denom
  w.write_ue(0);       // max_bits_per_mb_denom
  w.write_ue(11);      // log2_max_mv_length_horizontal
  w.write_ue(11);      // log2_max_mv_length_vertical
  w.write_ue(0);       // max_num_reorder_frames
  w.write_ue(max_num_ref_frames);
}

// vui_parameters, after its present flag. Copies it when the copier writes, with the
// bitstream restriction turned into one that allows no reordering. Returns the original
// max_num_reorder_frames when a restriction was present (meaningless once the walk failed).
std::optional<std::uint32_t> walk_vui(SpsCopier& c, std::uint32_t max_num_ref_frames) {
  if (c.bits(1) != 0) {        // aspect_ratio_info_present_flag
    if (c.bits(8) == 255) {    // aspect_ratio_idc: Extended_SAR
      c.bits(16);
      c.bits(16);
    }
  }
  if (c.bits(1) != 0) c.bits(1);  // overscan_info_present_flag, overscan_appropriate_flag
  if (c.bits(1) != 0) {           // video_signal_type_present_flag
    c.bits(3);                    // video_format
    c.bits(1);                    // video_full_range_flag
    if (c.bits(1) != 0) c.bits(24);  // colour description
  }
  if (c.bits(1) != 0) {  // chroma_loc_info_present_flag
    c.ue();
    c.ue();
  }
  if (c.bits(1) != 0) {  // timing_info_present_flag
    c.bits(32);
    c.bits(32);
    c.bits(1);
  }
  const bool nal_hrd = c.bits(1) != 0;
  if (nal_hrd) hrd_parameters(c);
  const bool vcl_hrd = c.bits(1) != 0;
  if (vcl_hrd) hrd_parameters(c);
  if (nal_hrd || vcl_hrd) c.bits(1);  // low_delay_hrd_flag
  c.bits(1);                          // pic_struct_present_flag

  const bool restriction = c.skip_bits(1) != 0;
  BitWriter* w = c.out();
  if (w != nullptr) w->write_bits(1, 1);
  if (!restriction) {
    if (w != nullptr) write_default_restriction(*w, max_num_ref_frames);
    return std::nullopt;
  }
  c.bits(1);  // motion_vectors_over_pic_boundaries_flag
  c.ue();     // max_bytes_per_pic_denom
  c.ue();     // max_bits_per_mb_denom
  c.ue();     // log2_max_mv_length_horizontal
  c.ue();     // log2_max_mv_length_vertical
  const std::uint32_t reorder = c.skip_ue();
  c.skip_ue();  // max_dec_frame_buffering: replaced below
  if (w != nullptr) {
    w->write_ue(0);
    w->write_ue(max_num_ref_frames);
  }
  return reorder;
}

std::uint32_t clamp_size(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The SPS RBSP re-encoded with a no-reordering restriction; none when it cannot be read.
std::optional<std::vector<std::uint8_t>> reencode_sps(std::span<const std::uint8_t> rbsp) {
  BitReader r(rbsp);
  BitWriter w;
  SpsCopier c(r, &w);
  SpsHead h;
  if (!walk_sps_head(c, h)) return std::nullopt;
  const bool vui = c.skip_bits(1) != 0;
  w.write_bits(1, 1);
  if (vui) {
    walk_vui(c, h.max_num_ref_frames);
  } else {
    // aspect ratio, overscan, video signal, chroma location, timing, NAL HRD, VCL HRD and
    // pic_struct flags all 0, then a bitstream restriction.
    w.write_bits(0, 8);
    w.write_bits(1, 1);
    write_default_restriction(w, h.max_num_ref_frames);
  }
  if (c.failed()) return std::nullopt;
  return w.finish();
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) fmt::format_to(std::back_inserter(s), "{:02x}", b);
  return s;
}

std::string reorder_text(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "?"; }

}  // namespace detail::codec

using namespace detail::codec;

std::optional<std::expected<AnnexBNal, BitstreamError>> AnnexBNals::next() {
  const std::size_t n = bytes_.size();
  if (pos_ >= n) return std::nullopt;
  const auto [at, sc] = find_start_code(bytes_, pos_);
  if (sc == 0) {
    pos_ = n;
    return std::nullopt;
  }
  const std::size_t start = at + sc;
  if (start >= n) {
    pos_ = n;
    return std::unexpected(BitstreamError{});
  }
  // The unit has at least one byte: the next start code is looked for after its first.
  const std::size_t end = find_start_code(bytes_, start + 1).first;
  pos_ = end;
  return AnnexBNal{.data = bytes_.subspan(start, end - start), .start_code_offset = at, .start_code_len = sc};
}

std::optional<std::uint32_t> BitReader::read_bits(unsigned n) {
  QUREL_ASSERT(n >= 1 && n <= 32, "read_bits reads 1 to 32 bits");
  const std::size_t left = (bytes_.size() - byte_) * 8 - bit_;
  if (byte_ >= bytes_.size() || left < n) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned k = 0; k < n; ++k) {
    v = (v << 1) | ((bytes_[byte_] >> (7 - bit_)) & 1u);
    if (++bit_ == 8) {
      bit_ = 0;
      ++byte_;
    }
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> BitReader::read_ue() {
  const std::size_t saved_byte = byte_;
  const unsigned saved_bit = bit_;
  unsigned zeros = 0;
  for (;;) {
    const std::optional<std::uint32_t> b = read_bits(1);
    if (!b || zeros >= 32) {
      byte_ = saved_byte;
      bit_ = saved_bit;
      return std::nullopt;
    }
    if (*b == 1) break;
    ++zeros;
  }
  if (zeros == 0) return 0;
  const std::optional<std::uint32_t> rest = read_bits(zeros);
  if (!rest) {
    byte_ = saved_byte;
    bit_ = saved_bit;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
}

std::optional<std::int32_t> BitReader::read_se() {
  const std::optional<std::uint32_t> k = read_ue();
  if (!k) return std::nullopt;
  // k is at most 2^32 - 2, so both halves fit an int32.
  if (*k % 2 == 1) return static_cast<std::int32_t>((std::uint64_t{*k} + 1) / 2);
  return -static_cast<std::int32_t>(*k / 2);
}

void BitWriter::write_bits(std::uint32_t value, unsigned n) {
  QUREL_ASSERT(n <= 32, "write_bits writes at most 32 bits");
  for (unsigned k = n; k-- > 0;) {
    current_ = static_cast<std::uint8_t>((current_ << 1) | ((value >> k) & 1u));
    if (++used_ == 8) {
      bytes_.push_back(current_);
      current_ = 0;
      used_ = 0;
    }
  }
}

void BitWriter::write_ue(std::uint32_t value) {
  QUREL_ASSERT(value != std::numeric_limits<std::uint32_t>::max(), "ue(v) codes values up to 2^32 - 2");
  if (value == 0) {
    write_bits(1, 1);
    return;
  }
  const std::uint32_t coded = value + 1;
  unsigned len = 0;
  for (std::uint32_t v = coded; v != 0; v >>= 1) ++len;
  write_bits(0, len - 1);
  write_bits(coded, len);
}

void BitWriter::write_se(std::int32_t value) {
  const std::int64_t v = value;
  write_ue(static_cast<std::uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

std::vector<std::uint8_t> BitWriter::finish() {
  write_bits(1, 1);
  if (used_ != 0) write_bits(0, 8 - used_);
  std::vector<std::uint8_t> out = std::move(bytes_);
  bytes_.clear();
  return out;
}

std::optional<SpsKeyFields> extract_sps_key_fields(std::span<const std::uint8_t> rbsp) {
  if (rbsp.size() < 4) return std::nullopt;
  BitReader r(rbsp);
  SpsCopier c(r, nullptr);
  SpsHead h;
  if (!walk_sps_head(c, h)) return std::nullopt;
  SpsKeyFields f{.profile_idc = h.profile_idc, .level_idc = h.level_idc};
  if (c.skip_bits(1) != 0) {
    const std::optional<std::uint32_t> reorder = walk_vui(c, h.max_num_ref_frames);
    if (!c.failed()) f.max_num_reorder_frames = reorder;
  }
  const std::int64_t w = (std::int64_t{h.width_mbs_minus1} + 1) * 16 -
                         2 * (std::int64_t{h.crop_left} + h.crop_right);
  const std::int64_t ht = ((std::int64_t{h.height_map_units_minus1} + 1) * 16 -
                           2 * (std::int64_t{h.crop_top} + h.crop_bottom)) *
                          (h.frame_mbs_only ? 1 : 2);
  f.width = clamp_size(w);
  f.height = clamp_size(ht);
  return f;
}

std::vector<std::uint8_t> remove_emulation_prevention(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    if (i + 2 < body.size() && body[i] == 0 && body[i + 1] == 0 && body[i + 2] == 3) {
      out.push_back(0);
      out.push_back(0);
      i += 3;
    } else {
      out.push_back(body[i++]);
    }
  }
  return out;
}

std::vector<std::uint8_t> add_emulation_prevention(std::span<const std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 1);
  unsigned zeros = 0;
  for (const std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

namespace detail::codec {

// One body for both byte vectors: the encoders' frames are std::byte, the tools' uint8_t.
template <class Byte>
void rewrite_sps(std::vector<Byte>& au) {
  struct Unit {
    std::size_t offset;  // of the header byte
    std::size_t size;    // header byte included
  };
  std::vector<Unit> units;
  const auto bytes = [&au] { return std::span(reinterpret_cast<const std::uint8_t*>(au.data()), au.size()); };
  AnnexBNals it(bytes());
  while (auto item = it.next()) {
    if (!item->has_value()) continue;
    const AnnexBNal& nal = **item;
    units.push_back({nal.start_code_offset + nal.start_code_len, nal.data.size()});
  }
  // Last to first: replacing a unit never moves the ones still to be visited.
  for (auto u = units.rbegin(); u != units.rend(); ++u) {
    if ((bytes()[u->offset] & 0x1F) != 7) continue;
    const std::span<const std::uint8_t> body = bytes().subspan(u->offset + 1, u->size - 1);
    const std::vector<std::uint8_t> rbsp = remove_emulation_prevention(body);
    const std::optional<SpsKeyFields> orig = extract_sps_key_fields(rbsp);
    const std::optional<std::vector<std::uint8_t>> fresh = reencode_sps(rbsp);
    if (!fresh) {
      QLOG(warn, kLog, "[sps] rewrite failed (parse error), SPS unchanged ({} bytes RBSP)", rbsp.size());
      if (orig) {
        QLOG(warn, kLog, "[sps] original SPS: profile={} level={} {}x{}", orig->profile_idc, orig->level_idc,
             orig->width, orig->height);
      }
      QLOG(warn, kLog, "[sps] orig RBSP hex: {}", hex(rbsp));
      continue;
    }
    const std::optional<SpsKeyFields> now = extract_sps_key_fields(*fresh);
    if (orig && now) {
      if (orig->profile_idc != now->profile_idc || orig->level_idc != now->level_idc || orig->width != now->width ||
          orig->height != now->height) {
        QLOG(error, kLog,
             "[sps] VERIFICATION FAILED: orig={{profile={},level={},{}x{}}} new={{profile={},level={},{}x{}}} — "
             "keeping original",
             orig->profile_idc, orig->level_idc, orig->width, orig->height, now->profile_idc, now->level_idc,
             now->width, now->height);
        QLOG(error, kLog, "[sps] orig RBSP: {}", hex(rbsp));
        QLOG(error, kLog, "[sps] new  RBSP: {}", hex(*fresh));
        continue;
      }
      QLOG(info, kLog, "[sps] verified: profile={} level={} {}x{} reorder_frames: {}→{}", now->profile_idc,
           now->level_idc, now->width, now->height, reorder_text(orig->max_num_reorder_frames),
           reorder_text(now->max_num_reorder_frames));
    }
    const std::vector<std::uint8_t> payload = add_emulation_prevention(*fresh);
    const auto first = au.begin() + static_cast<std::ptrdiff_t>(u->offset + 1);
    au.erase(first, first + static_cast<std::ptrdiff_t>(u->size - 1));
    const auto* p = reinterpret_cast<const Byte*>(payload.data());
    au.insert(au.begin() + static_cast<std::ptrdiff_t>(u->offset + 1), p, p + payload.size());
    QLOG(info, kLog, "[sps] rewrite OK: {}→{} bytes", u->size, payload.size() + 1);
  }
}

}  // namespace detail::codec

void rewrite_sps_low_latency(std::vector<std::uint8_t>& access_unit) { rewrite_sps(access_unit); }
void rewrite_sps_low_latency(std::vector<std::byte>& access_unit) { rewrite_sps(access_unit); }

}  // namespace velko::pipeline::codec
