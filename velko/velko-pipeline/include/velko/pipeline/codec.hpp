// H.264 bitstream tools for encoded access units in Annex-B form: an iterator over NAL units,
// an MSB-first bit reader and writer with Exp-Golomb codes, a parser of an SPS's key fields,
// and the low-latency SPS rewrite that lets a decoder output every frame as soon as it is
// decoded. Pure functions over caller-owned bytes; no state is shared, so every function may
// be called from any thread (the rewrite runs on GStreamer's streaming threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace velko::pipeline::codec {

// One NAL unit of an Annex-B buffer. `data` runs from the header byte up to (not including) the
// next start code or the end of the buffer; it borrows the buffer given to `AnnexBNals` and
// lives as long as that buffer is neither freed nor resized.
struct AnnexBNal {
  std::span<const std::uint8_t> data;
  std::size_t start_code_offset = 0;  // where the unit's start code begins in the buffer
  std::size_t start_code_len = 0;     // 3 or 4
};

// A start code at the very end of the buffer, with no NAL byte after it. Callers skip it.
struct BitstreamError {};

// Walks the NAL units of an Annex-B buffer in order. Bytes before the first start code are
// ignored. `bytes` must outlive the iterator and the units it yields.
class AnnexBNals {
 public:
  explicit AnnexBNals(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // None at the end; otherwise the next unit, or `BitstreamError` for a trailing start code
  // (after which the iterator is at the end).
  std::optional<std::expected<AnnexBNal, BitstreamError>> next();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Reads bits most significant first. Every read that would run past the end returns none and
// leaves the position where it was.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The next `n` bits (1..32) as an unsigned value.
  std::optional<std::uint32_t> read_bits(unsigned n);
  // ue(v); none for 32 or more leading zeros or when the data ends.
  std::optional<std::uint32_t> read_ue();
  // se(v): ue k maps to (k + 1) / 2 when odd, -k / 2 when even.
  std::optional<std::int32_t> read_se();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t byte_ = 0;
  unsigned bit_ = 0;  // 0 = most significant bit of bytes_[byte_]
};

// Writes bits most significant first into a growing byte vector.
class BitWriter {
 public:
  // Writes the low `n` bits (0..32) of `value`.
  void write_bits(std::uint32_t value, unsigned n);
  // ue(v) for any value up to 2^32 - 2 (the largest ue(v) a reader accepts).
  void write_ue(std::uint32_t value);
  // se(v) through ue(v): 2v - 1 when v > 0, -2v otherwise.
  void write_se(std::int32_t value);
  // Appends the RBSP stop bit and zero bits to the byte boundary; returns the bytes. The
  // writer is empty afterwards.
  std::vector<std::uint8_t> finish();

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint8_t current_ = 0;
  unsigned used_ = 0;  // bits already in current_ (0..7)
};

struct SpsKeyFields {
  std::uint8_t profile_idc = 0;
  std::uint8_t level_idc = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Present when the SPS carries a VUI bitstream restriction that could be read.
  std::optional<std::uint32_t> max_num_reorder_frames = std::nullopt;

  friend bool operator==(const SpsKeyFields&, const SpsKeyFields&) = default;
};

// Parses an SPS RBSP (the NAL without its header byte, emulation prevention removed). None when
// the data ends before the VUI; a VUI that cannot be read only leaves the reorder count absent.
// Sizes are computed in 64 bits and clamped to [0, 2^32 - 1], so nonsense from outside input
// never overflows.
std::optional<SpsKeyFields> extract_sps_key_fields(std::span<const std::uint8_t> rbsp);

// Drops the 03 of every 00 00 03 inside `body`: NAL payload bytes to RBSP.
std::vector<std::uint8_t> remove_emulation_prevention(std::span<const std::uint8_t> body);
// Inserts 03 after every two zero bytes that a byte 00..03 follows: RBSP to NAL payload bytes.
std::vector<std::uint8_t> add_emulation_prevention(std::span<const std::uint8_t> rbsp);

// Rewrites, in place, every SPS of the access unit so that its VUI declares no frame
// reordering (max_num_reorder_frames 0, max_dec_frame_buffering = max_num_ref_frames). Never
// fails outward: an SPS that cannot be re-encoded, or whose rewrite would change its profile,
// level or size, is left as it was, with "[sps]" log lines saying why. Other units are untouched.
void rewrite_sps_low_latency(std::vector<std::uint8_t>& access_unit);
void rewrite_sps_low_latency(std::vector<std::byte>& access_unit);

}  // namespace velko::pipeline::codec
