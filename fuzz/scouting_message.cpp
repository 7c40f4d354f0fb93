// Fuzz target for the scouting-message decoder (one datagram): a failed read leaves the
// position where it was; a message read, written back and read again is the same message.
#include "fuzz_check.hpp"

#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/scouting_codec.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using qurel::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qurel::buffers;
  using namespace qurel::codec;
  QSlice s = QSlice::copy_of(std::span(data, size));
  QSliceReader r(s);
  auto m = read_scouting_message(r);
  if (!m) {
    check(r.remaining() == size, "a failed read moved the reader");
    return 0;
  }
  std::vector<std::uint8_t> bytes;
  VecWriter w(bytes);
  check(write_scouting_message(w, *m).has_value(), "a decoded message cannot be written back");
  QSlice again_s = QSlice::copy_of(bytes);
  QSliceReader again_r(again_s);
  auto again = read_scouting_message(again_r);
  check(again.has_value() && again_r.remaining() == 0, "a written message does not read back whole");
  check(*again == *m, "a message changed through a write and a read");
  return 0;
}
