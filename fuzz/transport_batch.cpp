// Fuzz target for the transport-message decoder, run over a whole batch as a receiver does,
// with these oracles besides the sanitizers:
//  1. a failed read leaves the position where it was;
//  2. a message read, written back and read again is the same message;
//  3. a Frame read lazily (FrameReader) yields the same network messages, and ends at the
//     same position, as the same Frame read whole;
//  4. the same for the low-latency reader on the whole input.
#include "fuzz_check.hpp"

#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/transport_codec.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

namespace {

using namespace qurel::buffers;
using namespace qurel::codec;
using namespace qurel::protocol;
using namespace qurel::message;
using Bytes = std::vector<std::uint8_t>;

using qurel::fuzz::check;

void check_rewrite(const TransportMessage& m) {
  Bytes bytes;
  VecWriter w(bytes);
  check(write_transport_message(w, m).has_value(), "a decoded message cannot be written back");
  QSlice s = QSlice::copy_of(bytes);
  QSliceReader r(s);
  auto again = read_transport_message(r);
  check(again.has_value() && r.remaining() == 0, "a written message does not read back whole");
  check(*again == m, "a message changed through a write and a read");
}

void check_low_latency(std::span<const std::uint8_t> wire) {
  QSlice s = QSlice::copy_of(wire);
  QSliceReader r(s);
  auto m = read_low_latency(r);
  if (!m) {
    check(r.remaining() == wire.size(), "a failed low-latency read moved the reader");
    return;
  }
  const TransportMessageLowLatencyRef ref{std::visit(
      [](const auto& body) -> std::variant<NetworkMessageRef, Close, KeepAlive> {
        if constexpr (std::is_same_v<std::decay_t<decltype(body)>, NetworkMessage>) {
          return NetworkMessageRef(body);
        } else {
          return body;
        }
      },
      m->body)};
  Bytes bytes;
  check(serialize_low_latency(bytes, ref).has_value(), "a low-latency message cannot be written back");
  QSlice again_s = QSlice::copy_of(bytes);
  QSliceReader again_r(again_s);
  auto again = read_low_latency(again_r);
  check(again.has_value() && again_r.remaining() == 0 && *again == *m, "a low-latency message changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> wire(data, size);
  check_low_latency(wire);

  QSlice lazy_s = QSlice::copy_of(wire);
  QSliceReader lazy(lazy_s);
  while (lazy.can_read()) {
    const std::size_t before = lazy.remaining();
    QSlice whole_s = lazy_s;  // the same position, read whole
    QSliceReader whole(whole_s);
    auto m = read_transport_message(whole);
    if (!m) {
      check(whole.remaining() == before, "a failed read moved the reader");
      check(!FrameReader::open(lazy).has_value() && lazy.remaining() == before, "a frame reads lazily but not whole");
      break;
    }
    check_rewrite(*m);
    if (const auto* frame = std::get_if<Frame>(&m->body)) {
      auto reader = FrameReader::open(lazy);
      check(reader.has_value() && reader->header() == frame->header(), "frame headers differ");
      std::size_t i = 0;
      while (auto nm = reader->next()) {
        check(i < frame->payload.size() && *nm == frame->payload[i], "frame messages differ");
        ++i;
      }
      check(i == frame->payload.size(), "the lazy frame ended early");
    } else {
      check(!FrameReader::open(lazy).has_value(), "a frame reader opened on another message");
      check(lazy.skip(before - whole.remaining()).has_value(), "cannot skip a decoded message");
    }
    check(lazy.remaining() == whole.remaining(), "the lazy and whole readers end apart");
  }
  return 0;
}
