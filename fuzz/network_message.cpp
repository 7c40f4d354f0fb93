// Fuzz target for the network-message decoder, with these oracles besides the sanitizers:
//  1. the bytes read from one slice and from the same bytes cut into two or three slices give
//     the same messages, the same failures and consume the same bytes;
//  2. a failed read leaves the reader where it was;
//  3. a message read, written back and read again is the same message, and writing that
//     again gives the same bytes.
// Input: byte 0 says how many slices (1 to 3) and where they are cut; the rest is messages
// written back to back, read until the first failure (as a frame reader does).
#include "fuzz_check.hpp"

#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/network_codec.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace qurel::buffers;
using namespace qurel::codec;
using namespace qurel::protocol;
using namespace qurel::message;
using Bytes = std::vector<std::uint8_t>;

using qurel::fuzz::check;

Bytes encode(const NetworkMessage& m) {
  Bytes out;
  VecWriter w(out);
  check(write_network_message(w, m).has_value(), "a decoded message cannot be written back");
  return out;
}

void check_rewrite(const NetworkMessage& m) {
  const Bytes first = encode(m);
  QSlice s = QSlice::copy_of(first);
  QSliceReader r(s);
  auto again = read_network_message(r, m.reliability);
  check(again.has_value() && r.remaining() == 0, "a written message does not read back whole");
  check(*again == m, "a message changed through a write and a read");
  check(encode(*again) == first, "writing the same message twice gives different bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t cut = data[0];
  std::span<const std::uint8_t> wire(data + 1, size - 1);

  auto whole = QSlice::copy_of(wire);
  QBuf sliced;  // 1 to 3 pieces, each its own exact-size buffer
  const std::size_t pieces = 1 + cut % 3;
  const std::size_t a = pieces > 1 ? std::min<std::size_t>((cut >> 2) % 16, wire.size()) : wire.size();
  const std::size_t b = pieces > 2 ? std::min<std::size_t>(a + (cut >> 6) * 5 + 1, wire.size()) : wire.size();
  sliced.push(QSlice::copy_of(wire.subspan(0, a)));
  sliced.push(QSlice::copy_of(wire.subspan(a, b - a)));
  sliced.push(QSlice::copy_of(wire.subspan(b)));
  QSliceReader one(whole);
  QBufReader many(sliced);

  const Reliability rel = (cut & 0x20) != 0 ? Reliability::Reliable : Reliability::BestEffort;
  while (one.can_read()) {
    const std::size_t before = one.remaining();
    auto m1 = read_network_message(one, rel);
    auto m2 = read_network_message(many, rel);
    check(m1.has_value() == m2.has_value(), "readers disagree on success");
    check(one.remaining() == many.remaining(), "readers disagree on what was consumed");
    if (!m1) {
      check(one.remaining() == before, "a failed read moved the reader");
      break;
    }
    check(*m1 == *m2, "readers disagree on a message");
    check(m1->reliability == rel, "the reliability given is not kept");
    check_rewrite(*m1);
  }
  return 0;
}
