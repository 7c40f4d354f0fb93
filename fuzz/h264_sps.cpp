// Fuzz target for the low-latency SPS rewrite: the bytes are one access unit in Annex-B form.
// Oracles besides the sanitizers:
//  1. the rewrite keeps the units' number, order and header bytes, and changes only SPS units;
//  2. a changed SPS parses, before and after, to the same profile, level and size, allows no
//     reordering, and carries no start-code emulation;
//  3. rewriting the output again changes nothing.
#include "fuzz_check.hpp"

#include <velko/pipeline/codec.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using qurel::fuzz::check;
namespace codec = velko::pipeline::codec;
using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> units_of(const Bytes& au) {
  std::vector<Bytes> out;
  codec::AnnexBNals it(au);
  while (auto item = it.next()) {
    if (item->has_value()) out.emplace_back((*item)->data.begin(), (*item)->data.end());
  }
  return out;
}

bool emulates_start_code(const Bytes& nal) {
  for (std::size_t i = 0; i + 2 < nal.size(); ++i) {
    if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 2) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, data + size);
  Bytes out = in;
  codec::rewrite_sps_low_latency(out);
  if (out == in) return 0;

  const std::vector<Bytes> before = units_of(in);
  const std::vector<Bytes> after = units_of(out);
  check(before.size() == after.size(), "the rewrite keeps the number of units");
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    check(before[i][0] == after[i][0], "the rewrite keeps every header byte");
    if (before[i] == after[i]) continue;
    check((before[i][0] & 0x1F) == 7, "only SPS units change");
    const auto orig = codec::extract_sps_key_fields(codec::remove_emulation_prevention(std::span(before[i]).subspan(1)));
    const auto now = codec::extract_sps_key_fields(codec::remove_emulation_prevention(std::span(after[i]).subspan(1)));
    check(orig && now, "a rewritten SPS parses before and after");
    check(orig->profile_idc == now->profile_idc && orig->level_idc == now->level_idc && orig->width == now->width &&
              orig->height == now->height,
          "a rewritten SPS keeps its profile, level and size");
    check(now->max_num_reorder_frames == 0u, "a rewritten SPS allows no reordering");
    check(!emulates_start_code(after[i]), "a rewritten SPS carries no start-code emulation");
  }
  Bytes again = out;
  codec::rewrite_sps_low_latency(again);
  check(again == out, "a rewritten unit is its own rewrite");
  return 0;
}
