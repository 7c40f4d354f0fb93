// Fuzz target for the codec's primitive readers, with three oracles besides the sanitizers:
//  1. the same bytes read from one slice and from several slices give the same results;
//  2. a failed read leaves the reader where it was;
//  3. a value read, written back and read again is the same value, and the read consumes
//     exactly what was written.
// Input: byte 0 says where the rest is cut into slices; the rest is a sequence of operation
// bytes, each followed by the bytes that operation reads.
#include "fuzz_check.hpp"

#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/extensions.hpp>
#include <qurel/codec/locators.hpp>
#include <qurel/codec/node_id.hpp>
#include <qurel/codec/qext_typed.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/codec/qurel080_bounded.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace qurel::buffers;
using namespace qurel::codec;
using Bytes = std::vector<std::uint8_t>;

using qurel::fuzz::check;

// Reads one value with operation `op` and writes it back into `out`; false when the read failed.
template <class R>
bool read_and_rewrite(std::uint8_t op, R& r, Bytes& out) {
  VecWriter w(out);
  switch (op) {
    case 0: {
      auto v = Qurel080::read_varint(r);
      return v && Qurel080::write_varint(w, *v);
    }
    case 1: {
      auto v = Qurel080Bounded<std::uint16_t>::read(r);
      return v && Qurel080Bounded<std::uint16_t>::write(w, *v);
    }
    case 2: {
      auto v = Qurel080Bounded<std::uint32_t>::read(r);
      return v && Qurel080Bounded<std::uint32_t>::write(w, *v);
    }
    case 3: {
      auto v = Qurel080::read_varint_low<std::uint16_t>(r);
      return v && Qurel080::write_varint(w, *v);
    }
    case 4: {
      auto v = Qurel080::read_le<std::uint16_t>(r);
      return v && Qurel080::write_le<std::uint16_t>(w, *v);
    }
    case 5: {
      auto v = Qurel080::read_bytes_vec(r);
      return v && Qurel080::write_bytes(w, *v);
    }
    case 6: {
      auto v = Qurel080::read_string(r);
      return v && Qurel080::write_str(w, *v);
    }
    case 7: {
      auto v = Qurel080::read_qbuf(r);
      check(!v || v->len() <= 1u << 20, "a payload longer than the input");
      return v && Qurel080::write_qbuf(w, *v);
    }
    case 8: {
      auto v = Qurel080Bounded<std::uint8_t>::read_bytes_slice(r);
      return v && Qurel080Bounded<std::uint8_t>::write_bytes(w, v->bytes());
    }
    case 9: {
      auto v = read_extensions(r);
      return v && write_extensions(w, *v);
    }
    case 10: {
      auto v = read_node_id(r);
      return v && write_node_id(w, *v);
    }
    case 11: {
      // The Init form: a byte whose bits 4-7 give the length, then the id's bytes.
      auto mark = r.mark();
      auto len_byte = r.read_u8();
      if (!len_byte) return false;
      auto v = read_node_id_bytes(r, node_id_len_from_nibble(*len_byte));
      if (!v) {
        r.rewind(mark);
        return false;
      }
      return w.write_u8(node_id_len_nibble(*v)) && write_node_id_bytes(w, *v);
    }
    case 12: {
      auto v = read_locators(r);
      return v && write_locators(w, *v);
    }
    default: {
      // A message that knows a Q64 with id 1 and a Unit with id 2; the rest is skipped
      // unless mandatory. Written back: the known ones that were present.
      std::optional<QExtQ64<1>> q;
      std::optional<QExtUnit<2>> unit;
      auto chain = read_extension_chain(r, "Fuzz", [&](QExtUnknown&& ext) -> ReadResult<bool> {
        if (ext.header == QExtQ64<1>::kHeader) {
          q = QTRY(QExtQ64<1>::try_from(ext));
          return true;
        }
        if (ext.header == QExtUnit<2>::kHeader) {
          unit = QExtUnit<2>{};
          return true;
        }
        return false;
      });
      if (!chain) return false;
      if (!q && !unit) return w.write_u8(0x03).has_value();  // an unknown Unit stands for "none"
      if (q && !q->write(w, unit.has_value())) return false;
      return !unit || unit->write(w, false);
    }
  }
}

constexpr std::uint8_t kOps = 14;

// Reads `rewritten` again with `op`: it must give the same bytes back and consume all of them.
void check_round_trip(std::uint8_t op, const Bytes& rewritten) {
  auto slice = QSlice::copy_of(rewritten);
  QSliceReader r(slice);
  Bytes again;
  check(read_and_rewrite(op, r, again), "a rewritten value does not read back");
  check(again == rewritten, "a rewritten value reads back differently");
  check(r.remaining() == 0, "a rewritten value reads back short");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t cut = data[0];
  std::span<const std::uint8_t> wire(data + 1, size - 1);

  auto whole = QSlice::copy_of(wire);
  QBuf sliced;  // pieces of 1 + (cut % 7) bytes, each its own exact-size buffer
  for (std::size_t at = 0; at < wire.size();) {
    std::size_t n = std::min<std::size_t>(1 + cut % 7 + at % 3, wire.size() - at);
    sliced.push(QSlice::copy_of(wire.subspan(at, n)));
    at += n;
  }
  QSliceReader one(whole);
  QBufReader many(sliced);

  while (one.can_read()) {
    auto op1 = one.read_u8();
    auto op2 = many.read_u8();
    check(op1 && op2 && *op1 == *op2, "readers disagree on a byte");
    const std::uint8_t op = *op1 % kOps;
    const std::size_t before = one.remaining();
    Bytes out1, out2;
    bool ok1 = read_and_rewrite(op, one, out1);
    bool ok2 = read_and_rewrite(op, many, out2);
    check(ok1 == ok2, "readers disagree on success");
    check(one.remaining() == many.remaining(), "readers disagree on what was consumed");
    if (!ok1) {
      check(one.remaining() == before, "a failed read moved the reader");
      break;
    }
    check(out1 == out2, "readers disagree on a value");
    check_round_trip(op, out1);
  }
  return 0;
}
