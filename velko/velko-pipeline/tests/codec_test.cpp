#include <velko/pipeline/codec.hpp>

#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace codec_test {
namespace {

namespace codec = velko::pipeline::codec;
using Bytes = std::vector<std::uint8_t>;
using codec::AnnexBNals;
using codec::BitReader;
using codec::BitWriter;
using codec::SpsKeyFields;

Bytes read_seed(const std::string& name) {
  std::ifstream in(std::string(VELKO_H264_SPS_CORPUS) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every NAL unit of an Annex-B buffer, copied; trailing start codes skipped.
std::vector<Bytes> units_of(const Bytes& au) {
  std::vector<Bytes> out;
  AnnexBNals it(au);
  while (auto item = it.next()) {
    if (item->has_value()) out.emplace_back((*item)->data.begin(), (*item)->data.end());
  }
  return out;
}

Bytes rbsp_of(const Bytes& nal) { return codec::remove_emulation_prevention(std::span(nal).subspan(1)); }

Bytes annexb_sps(const Bytes& rbsp) {
  Bytes au{0, 0, 0, 1, 0x67};
  const Bytes body = codec::add_emulation_prevention(rbsp);
  au.insert(au.end(), body.begin(), body.end());
  return au;
}

// True when `body` holds 00 00 followed by 00, 01 or 02: a decoder would see a start code.
bool emulates_start_code(const Bytes& body) {
  for (std::size_t i = 0; i + 2 < body.size(); ++i) {
    if (body[i] == 0 && body[i + 1] == 0 && body[i + 2] <= 2) return true;
  }
  return false;
}

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A synthetic SPS, written field by field.
struct Shape {
  std::uint8_t profile_idc = 66;
  std::uint8_t level_idc = 30;
  bool scaling_list = false;  // high profiles: list 0 coded with a few deltas
  std::uint32_t poc_type = 0;
  std::uint32_t max_num_ref_frames = 1;
  std::uint32_t width_mbs = 20;
  std::uint32_t height_map_units = 15;
  bool frame_mbs_only = true;
  std::uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  bool vui = false;
  std::uint32_t num_units_in_tick = 1001;  // timing info in the VUI
  bool nal_hrd = false;
  std::optional<std::uint32_t> reorder = std::nullopt;  // a bitstream restriction with this reorder count
};

Bytes sps_rbsp(const Shape& s) {
  BitWriter w;
  w.write_bits(s.profile_idc, 8);
  w.write_bits(0, 8);
  w.write_bits(s.level_idc, 8);
  w.write_ue(0);
  if (s.profile_idc == 100) {
    w.write_ue(1);  // 4:2:0
    w.write_ue(0);
    w.write_ue(0);
    w.write_bits(0, 1);
    w.write_bits(s.scaling_list ? 1 : 0, 1);
    if (s.scaling_list) {
      w.write_bits(1, 1);  // list 0 present
      w.write_se(5);
      w.write_se(-3);
      w.write_se(-10);  // 8 + 5 - 3 - 10 = 0: the list ends here
      for (int i = 1; i < 8; ++i) w.write_bits(0, 1);
    }
  }
  w.write_ue(0);
  w.write_ue(s.poc_type);
  if (s.poc_type == 0) {
    w.write_ue(2);
  } else if (s.poc_type == 1) {
    w.write_bits(0, 1);
    w.write_se(-2);
    w.write_se(3);
    w.write_ue(2);
    w.write_se(1);
    w.write_se(-1);
  }
  w.write_ue(s.max_num_ref_frames);
  w.write_bits(0, 1);
  w.write_ue(s.width_mbs - 1);
  w.write_ue(s.height_map_units - 1);
  w.write_bits(s.frame_mbs_only ? 1 : 0, 1);
  if (!s.frame_mbs_only) w.write_bits(0, 1);
  w.write_bits(1, 1);
  const bool crop = s.crop_left + s.crop_right + s.crop_top + s.crop_bottom != 0;
  w.write_bits(crop ? 1 : 0, 1);
  if (crop) {
    w.write_ue(s.crop_left);
    w.write_ue(s.crop_right);
    w.write_ue(s.crop_top);
    w.write_ue(s.crop_bottom);
  }
  w.write_bits(s.vui ? 1 : 0, 1);
  if (s.vui) {
    w.write_bits(1, 1);  // aspect ratio: Extended_SAR
    w.write_bits(255, 8);
    w.write_bits(4, 16);
    w.write_bits(3, 16);
    w.write_bits(0, 1);  // overscan
    w.write_bits(1, 1);  // video signal type with colour description
    w.write_bits(5, 3);
    w.write_bits(0, 1);
    w.write_bits(1, 1);
    w.write_bits(0x010101, 24);
    w.write_bits(0, 1);  // chroma location
    w.write_bits(1, 1);  // timing info
    w.write_bits(s.num_units_in_tick, 32);
    w.write_bits(60000, 32);
    w.write_bits(1, 1);
    w.write_bits(s.nal_hrd ? 1 : 0, 1);
    if (s.nal_hrd) {
      w.write_ue(1);  // two CPBs
      w.write_bits(4, 4);
      w.write_bits(6, 4);
      for (int i = 0; i < 2; ++i) {
        w.write_ue(1000);
        w.write_ue(2000);
        w.write_bits(1, 1);
      }
      for (int i = 0; i < 4; ++i) w.write_bits(23, 5);
    }
    w.write_bits(0, 1);                       // VCL HRD
    if (s.nal_hrd) w.write_bits(1, 1);        // low_delay_hrd_flag
    w.write_bits(0, 1);                       // pic_struct_present_flag
    w.write_bits(s.reorder ? 1 : 0, 1);
    if (s.reorder) {
      w.write_bits(1, 1);
      w.write_ue(2);
      w.write_ue(1);
      w.write_ue(16);
      w.write_ue(16);
      w.write_ue(*s.reorder);
      w.write_ue(s.max_num_ref_frames + *s.reorder);
    }
  }
  return w.finish();
}

Bytes bits(const std::string& s) {
  BitWriter w;
  for (const char c : s) w.write_bits(c == '1' ? 1 : 0, 1);
  Bytes out = w.finish();
  return out;
}

TEST(AnnexBNals, SplitsUnitsOnThreeAndFourByteStartCodes) {
  const Bytes au{0xAA, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
  AnnexBNals it(au);
  const auto first = it.next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(Bytes((*first)->data.begin(), (*first)->data.end()), (Bytes{0x67, 0x42}));  // no stray 00
  EXPECT_EQ((*first)->start_code_offset, 1u);
  EXPECT_EQ((*first)->start_code_len, 4u);
  const auto second = it.next();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(Bytes((*second)->data.begin(), (*second)->data.end()), (Bytes{0x68, 0xCE}));
  EXPECT_EQ((*second)->start_code_len, 4u);
  const auto third = it.next();
  ASSERT_TRUE(third && third->has_value());
  EXPECT_EQ(Bytes((*third)->data.begin(), (*third)->data.end()), (Bytes{0x65, 0x88}));
  EXPECT_EQ((*third)->start_code_offset, 13u);
  EXPECT_EQ((*third)->start_code_len, 3u);
  EXPECT_FALSE(it.next());
}

TEST(AnnexBNals, TrailingStartCodeIsAnErrorAfterThePreviousUnit) {
  const Bytes au{0, 0, 1, 0x41, 0x9A, 0, 0, 1};
  AnnexBNals it(au);
  const auto unit = it.next();
  ASSERT_TRUE(unit && unit->has_value());
  EXPECT_EQ((*unit)->data.size(), 2u);
  const auto error = it.next();
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->has_value());
  EXPECT_FALSE(it.next());
}

TEST(AnnexBNals, BufferWithoutStartCodeHasNoUnits) {
  for (const Bytes& b : {Bytes{}, Bytes{0, 0}, Bytes{0x67, 0x42, 0, 0, 2, 0, 0}}) {
    AnnexBNals it(b);
    EXPECT_FALSE(it.next()) << b.size();
  }
}

// The splitting rule read literally, a byte at a time: the fast scan must give the same units.
std::vector<std::string> reference_units(const Bytes& b) {
  const auto sc_at = [&b](std::size_t i) -> std::size_t {
    const std::size_t left = b.size() - i;
    if (left >= 3 && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return 3;
    if (left >= 4 && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) return 4;
    return 0;
  };
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < b.size()) {
    std::size_t i = pos;
    std::size_t sc = 0;
    while (i < b.size() && (sc = sc_at(i)) == 0) ++i;
    if (i >= b.size()) break;
    const std::size_t start = i + sc;
    if (start >= b.size()) {
      out.push_back("error");
      break;
    }
    std::size_t end = start + 1;
    while (end < b.size() && sc_at(end) == 0) ++end;
    out.push_back(fmt::format("{}+{}:{}-{}", i, sc, start, end));
    pos = end;
  }
  return out;
}

TEST(AnnexBNals, MatchesTheByteByByteRuleOnRandomBuffers) {
  std::mt19937 rng(107);
  const std::uint8_t alphabet[] = {0, 0, 0, 1, 1, 2, 3, 0x67, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    Bytes b(rng() % 80);  // several sixteen-byte blocks, so codes across their edges are met
    for (auto& x : b) x = alphabet[rng() % std::size(alphabet)];
    std::vector<std::string> got;
    AnnexBNals it(b);
    while (auto item = it.next()) {
      if (!item->has_value()) {
        got.push_back("error");
        continue;
      }
      const codec::AnnexBNal& u = **item;
      const auto start = static_cast<std::size_t>(u.data.data() - b.data());
      got.push_back(fmt::format("{}+{}:{}-{}", u.start_code_offset, u.start_code_len, start, start + u.data.size()));
    }
    ASSERT_EQ(got, reference_units(b)) << "round " << round;
  }
}

TEST(BitReader, ReadsExpGolombCodes) {
  struct Row {
    const char* code;
    std::uint32_t ue;
    std::int32_t se;
  };
  for (const Row& row : {Row{"1", 0, 0}, Row{"010", 1, 1}, Row{"011", 2, -1}, Row{"00100", 3, 2},
                         Row{"0001000", 7, 4}, Row{"0001001", 8, -4}}) {
    const Bytes b = bits(row.code);
    BitReader ue(b);
    EXPECT_EQ(ue.read_ue(), row.ue) << row.code;
    BitReader se(b);
    EXPECT_EQ(se.read_se(), row.se) << row.code;
  }
}

TEST(BitReader, ReadPastTheEndIsAbsentAndLeavesThePosition) {
  const Bytes b{0x00, 0xF0};
  BitReader r(b);
  EXPECT_EQ(r.read_bits(4), 0u);
  EXPECT_FALSE(r.read_bits(13));
  EXPECT_EQ(r.read_ue(), 29u);  // 0000 1 1110: four zeros, the 1, then 14
  EXPECT_FALSE(r.read_ue());    // 000 left: no terminating 1
  EXPECT_EQ(r.read_bits(3), 0u);

  const Bytes too_long{0, 0, 0, 0, 0x80, 0, 0, 0, 0};  // 32 leading zeros
  BitReader z(too_long);
  EXPECT_FALSE(z.read_ue());
  EXPECT_EQ(z.read_bits(32), 0u);
}

TEST(BitWriter, WritesUeAndStopBit) {
  BitWriter w;
  w.write_ue(0);
  w.write_ue(3);
  EXPECT_EQ(w.finish(), (Bytes{0x92}));
}

TEST(BitWriter, RoundTripsThroughTheReaderAtTheExtremes) {
  const std::uint32_t ues[] = {0, 1, 2, 254, 255, 65535, 0x7FFFFFFF, 0xFFFFFFFE};
  const std::int32_t ses[] = {0, 1, -1, 127, -128, 0x7FFFFFFF, -0x7FFFFFFF};
  BitWriter w;
  for (const std::uint32_t v : ues) w.write_ue(v);
  for (const std::int32_t v : ses) w.write_se(v);
  w.write_bits(0xDEADBEEF, 32);
  const Bytes b = w.finish();
  BitReader r(b);
  for (const std::uint32_t v : ues) EXPECT_EQ(r.read_ue(), v);
  for (const std::int32_t v : ses) EXPECT_EQ(r.read_se(), v);
  EXPECT_EQ(r.read_bits(32), 0xDEADBEEFu);
  EXPECT_EQ(r.read_bits(1), 1u);  // the stop bit
}

TEST(EmulationPrevention, RoundTripsAndGuardsStartCodes) {
  const Bytes rbsp{0x11, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0};
  const Bytes nal = codec::add_emulation_prevention(rbsp);
  EXPECT_EQ(nal, (Bytes{0x11, 0, 0, 3, 0, 0, 3, 0, 1, 0, 0, 3, 2, 0, 0, 3, 3, 0, 0, 4, 0}));
  EXPECT_FALSE(emulates_start_code(nal));
  EXPECT_EQ(codec::remove_emulation_prevention(nal), rbsp);
}

TEST(ExtractSpsKeyFields, ReadsSizeProfileAndReorderOfEachShape) {
  struct Row {
    const char* name;
    Shape shape;
    SpsKeyFields want;
  };
  const Row rows[] = {
      {.name = "1080p from 120x68 macroblocks with bottom crop 4",
       .shape = {.profile_idc = 100, .level_idc = 40, .width_mbs = 120, .height_map_units = 68, .crop_bottom = 4},
       .want = {.profile_idc = 100, .level_idc = 40, .width = 1920, .height = 1080}},
      {.name = "interlaced map units double the height",
       .shape = {.height_map_units = 9, .frame_mbs_only = false},
       .want = {.profile_idc = 66, .level_idc = 30, .width = 320, .height = 288}},
      {.name = "left, right and top crop",
       .shape = {.crop_left = 1, .crop_right = 2, .crop_top = 3},
       .want = {.profile_idc = 66, .level_idc = 30, .width = 314, .height = 234}},
      {.name = "scaling list and POC type 1",
       .shape = {.profile_idc = 100, .scaling_list = true, .poc_type = 1, .vui = true, .reorder = 2},
       .want = {.profile_idc = 100, .level_idc = 30, .width = 320, .height = 240, .max_num_reorder_frames = 2}},
      {.name = "VUI with HRD and restriction",
       .shape = {.vui = true, .nal_hrd = true, .reorder = 1},
       .want = {.profile_idc = 66, .level_idc = 30, .width = 320, .height = 240, .max_num_reorder_frames = 1}},
      {.name = "VUI without restriction",
       .shape = {.vui = true},
       .want = {.profile_idc = 66, .level_idc = 30, .width = 320, .height = 240}},
      {.name = "crop larger than the picture clamps to 0",
       .shape = {.width_mbs = 1, .crop_left = 100},
       .want = {.profile_idc = 66, .level_idc = 30, .width = 0, .height = 240}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(codec::extract_sps_key_fields(sps_rbsp(row.shape)), row.want) << row.name;
  }
}

TEST(ExtractSpsKeyFields, TruncationBeforeTheVuiIsAbsentInsideItOnlyDropsReorder) {
  const Bytes full = sps_rbsp({.vui = true, .reorder = 1});
  EXPECT_FALSE(codec::extract_sps_key_fields(Bytes(full.begin(), full.begin() + 3)));
  EXPECT_FALSE(codec::extract_sps_key_fields(Bytes(full.begin(), full.begin() + 5)));
  const auto cut = codec::extract_sps_key_fields(Bytes(full.begin(), full.end() - 3));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width, 320u);
  EXPECT_FALSE(cut->max_num_reorder_frames);
}

// The real SPS of x264enc at several profiles and sizes (the fuzz seeds).
struct RealSps {
  const char* seed;
  std::uint8_t profile_idc;
  std::uint8_t level_idc;
  std::uint32_t width, height;
};
constexpr RealSps kReal[] = {
    {"baseline_320x240", 66, 21, 320, 240},   {"high_320x240", 100, 20, 320, 240},
    {"main_640x360", 77, 30, 640, 360},       {"baseline_1920x1080", 66, 40, 1920, 1080},
    {"high_1920x1080", 100, 40, 1920, 1080},
};

TEST(RewriteSpsLowLatency, RealEncoderSpsKeepsItsFieldsAndLosesReordering) {
  for (const RealSps& real : kReal) {
    const Bytes original = read_seed(real.seed);
    ASSERT_FALSE(original.empty()) << real.seed;
    const auto before = codec::extract_sps_key_fields(rbsp_of(units_of(original).at(0)));
    ASSERT_TRUE(before) << real.seed;
    EXPECT_EQ(before->profile_idc, real.profile_idc) << real.seed;
    EXPECT_EQ(before->level_idc, real.level_idc) << real.seed;
    EXPECT_EQ(before->width, real.width) << real.seed;
    EXPECT_EQ(before->height, real.height) << real.seed;

    qurel::log::CaptureSink sink;
    Bytes au = original;
    codec::rewrite_sps_low_latency(au);
    const std::vector<Bytes> units = units_of(au);
    ASSERT_EQ(units.size(), 1u) << real.seed;
    EXPECT_EQ(units[0][0], 0x67) << real.seed;
    EXPECT_FALSE(emulates_start_code(units[0])) << real.seed;
    const auto after = codec::extract_sps_key_fields(rbsp_of(units[0]));
    ASSERT_TRUE(after) << real.seed;
    EXPECT_EQ(after->profile_idc, real.profile_idc) << real.seed;
    EXPECT_EQ(after->level_idc, real.level_idc) << real.seed;
    EXPECT_EQ(after->width, real.width) << real.seed;
    EXPECT_EQ(after->height, real.height) << real.seed;
    EXPECT_EQ(after->max_num_reorder_frames, 0u) << real.seed;
    EXPECT_TRUE(sink.contains(fmt::format("[sps] verified: profile={} level={} {}x{} reorder_frames: ",
                                          real.profile_idc, real.level_idc, real.width, real.height)))
        << real.seed;
    EXPECT_TRUE(sink.contains("[sps] rewrite OK: ")) << real.seed;

    // A rewritten SPS is its own rewrite: only the restriction changed the first time.
    Bytes again = au;
    codec::rewrite_sps_low_latency(again);
    EXPECT_EQ(again, au) << real.seed;
  }
}

TEST(RewriteSpsLowLatency, OnlyTheSpsOfAnAccessUnitChanges) {
  const Bytes original = read_seed("keyframe_head_320x240");
  const std::vector<Bytes> before = units_of(original);
  ASSERT_GE(before.size(), 3u);
  Bytes au = original;
  codec::rewrite_sps_low_latency(au);
  const std::vector<Bytes> after = units_of(au);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    if ((before[i][0] & 0x1F) == 7) {
      // x264enc with B-frames declares reordering: this SPS must change.
      EXPECT_GT(codec::extract_sps_key_fields(rbsp_of(before[i]))->max_num_reorder_frames, 0u);
      EXPECT_NE(after[i], before[i]);
      EXPECT_EQ(codec::extract_sps_key_fields(rbsp_of(after[i]))->max_num_reorder_frames, 0u);
    } else {
      EXPECT_EQ(after[i], before[i]) << "unit " << i;
    }
  }
  // Start codes stay where the units before them left them, lengths included.
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + 4, au.begin()));
}

TEST(RewriteSpsLowLatency, EverySpsOfTheUnitIsRewrittenFromTheLast) {
  const Bytes a = sps_rbsp({.vui = true, .reorder = 3});
  const Bytes b = sps_rbsp({.profile_idc = 100, .width_mbs = 40, .height_map_units = 30});
  Bytes au = annexb_sps(a);
  const Bytes tail = annexb_sps(b);
  au.insert(au.end(), tail.begin(), tail.end());
  au.insert(au.end(), {0, 0, 1, 0x65, 0x88, 0x84});
  codec::rewrite_sps_low_latency(au);
  const std::vector<Bytes> units = units_of(au);
  ASSERT_EQ(units.size(), 3u);
  const auto first = codec::extract_sps_key_fields(rbsp_of(units[0]));
  const auto second = codec::extract_sps_key_fields(rbsp_of(units[1]));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (SpsKeyFields{.profile_idc = 66, .level_idc = 30, .width = 320, .height = 240,
                                  .max_num_reorder_frames = 0}));
  EXPECT_EQ(*second, (SpsKeyFields{.profile_idc = 100, .level_idc = 30, .width = 640, .height = 480,
                                   .max_num_reorder_frames = 0}));
  EXPECT_EQ(units[2], (Bytes{0x65, 0x88, 0x84}));
}

TEST(RewriteSpsLowLatency, SyntheticShapesGainARestrictionWithoutOtherChange) {
  const Shape shapes[] = {
      {.max_num_ref_frames = 4},  // no VUI: grows by a whole VUI
      {.profile_idc = 100, .scaling_list = true, .poc_type = 1, .vui = true},
      {.vui = true, .nal_hrd = true, .reorder = 2},
      {.poc_type = 2, .frame_mbs_only = false, .crop_bottom = 2},
  };
  for (const Shape& s : shapes) {
    const Bytes rbsp = sps_rbsp(s);
    Bytes au = annexb_sps(rbsp);
    const std::size_t size_before = au.size();
    codec::rewrite_sps_low_latency(au);
    const std::vector<Bytes> units = units_of(au);
    ASSERT_EQ(units.size(), 1u);
    auto want = codec::extract_sps_key_fields(rbsp);
    ASSERT_TRUE(want);
    want->max_num_reorder_frames = 0;
    EXPECT_EQ(codec::extract_sps_key_fields(rbsp_of(units[0])), want) << s.profile_idc << "/" << s.vui;
    if (!s.vui) {
      EXPECT_GT(au.size(), size_before);
    }
  }
}

// The bits of an RBSP before its stop bit, as '0' and '1'.
std::string payload_bits(const Bytes& rbsp) {
  std::string out;
  for (const std::uint8_t b : rbsp) {
    for (int k = 7; k >= 0; --k) out += ((b >> k) & 1) != 0 ? '1' : '0';
  }
  out.erase(out.find_last_of('1'));
  return out;
}

TEST(RewriteSpsLowLatency, RestrictionAllowsNoReorderingAndBuffersTheReferenceFrames) {
  struct Row {
    const char* name;
    Shape shape;
    // The restriction the rewrite ends the SPS with: the flag, four ue values, the reorder
    // count and max_dec_frame_buffering.
    const char* tail;
  };
  const Row rows[] = {
      {.name = "default restriction without a VUI",
       .shape = {.max_num_ref_frames = 4},
       .tail = "1" "1" "1" "0001100" "0001100" "1" "00101"},
      {.name = "default restriction in a VUI without one",
       .shape = {.max_num_ref_frames = 2, .vui = true},
       .tail = "1" "1" "1" "0001100" "0001100" "1" "011"},
      {.name = "a present restriction keeps its first fields",
       .shape = {.max_num_ref_frames = 1, .vui = true, .reorder = 2},
       .tail = "1" "011" "010" "000010001" "000010001" "1" "010"},
  };
  for (const Row& row : rows) {
    Bytes au = annexb_sps(sps_rbsp(row.shape));
    codec::rewrite_sps_low_latency(au);
    const std::string got = payload_bits(rbsp_of(units_of(au).at(0)));
    const std::string want = std::string("1") + row.tail;  // bitstream_restriction_flag first
    ASSERT_GE(got.size(), want.size()) << row.name;
    EXPECT_EQ(got.substr(got.size() - want.size()), want) << row.name;
  }
}

TEST(RewriteSpsLowLatency, KeepsEmulationPreventionInTheBody) {
  // Pick the tick value whose protected SPS holds 00 00 03 01 (the 01 of a timing field).
  std::optional<Bytes> au;
  for (unsigned s = 0; s < 32 && !au; ++s) {
    const Bytes candidate = annexb_sps(sps_rbsp({.vui = true, .num_units_in_tick = 1u << s}));
    if (contains(candidate, {0, 0, 3, 1})) au = candidate;
  }
  ASSERT_TRUE(au);
  const std::optional<SpsKeyFields> before = codec::extract_sps_key_fields(rbsp_of(units_of(*au)[0]));
  codec::rewrite_sps_low_latency(*au);
  const Bytes out = units_of(*au).at(0);
  EXPECT_TRUE(contains(out, {0, 0, 3, 1}));
  EXPECT_FALSE(emulates_start_code(out));
  SpsKeyFields want = *before;
  want.max_num_reorder_frames = 0;
  EXPECT_EQ(codec::extract_sps_key_fields(rbsp_of(out)), want);
}

TEST(RewriteSpsLowLatency, SpsCutInsideItsVuiStaysUnchangedWithAWarning) {
  const Bytes full = rbsp_of(units_of(read_seed("high_320x240")).at(0));
  // The longest prefix that still parses up to the VUI but not through it.
  std::optional<Bytes> cut;
  for (std::size_t n = full.size() - 1; n > 4 && !cut; --n) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const auto f = codec::extract_sps_key_fields(prefix);
    if (f && !f->max_num_reorder_frames) cut = prefix;
  }
  ASSERT_TRUE(cut);
  const Bytes original = annexb_sps(*cut);
  Bytes au = original;
  qurel::log::CaptureSink sink;
  codec::rewrite_sps_low_latency(au);
  EXPECT_EQ(au, original);
  EXPECT_TRUE(sink.contains(
      fmt::format("[sps] rewrite failed (parse error), SPS unchanged ({} bytes RBSP)", cut->size())));
  EXPECT_TRUE(sink.contains("[sps] original SPS: profile=100 level=20 320x240"));
  EXPECT_TRUE(sink.contains("[sps] orig RBSP hex: 640014"));
  EXPECT_FALSE(sink.contains("rewrite OK"));
}

TEST(RewriteSpsLowLatency, LeavesUnitsWithoutAReadableSpsAlone) {
  const Bytes cases[] = {
      {},
      {0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x3f},  // an IDR slice, no SPS
      {0, 0, 0, 1, 0x67},                       // an SPS of only its header
      {0, 0, 1, 0x67, 0x42, 0xC0},              // cut inside the first three bytes
      {0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0x00},  // ue never terminated
      {0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1},  // PPS and a trailing start code
  };
  for (const Bytes& original : cases) {
    Bytes au = original;
    codec::rewrite_sps_low_latency(au);
    EXPECT_EQ(au, original) << original.size();
  }
}

}  // namespace
}  // namespace codec_test
