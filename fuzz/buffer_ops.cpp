// Operation-sequence fuzz target for the buffers, each checked against a plain byte vector:
//  - BBuf: writes that fit or fail whole, partial writes, rollback to an earlier length;
//  - QBufReader over a QBuf cut into pieces: every read, skip, sub-slice, mark and rewind
//    gives what the flat bytes say, and a field inside one slice is not copied;
//  - QBufWriter: bytes and payload slices come out in order, no empty slice kept.
// Input: a stream of bytes that the operations consume; running out ends the run.
#include "fuzz_check.hpp"

#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qbuf_writer.hpp>
#include <qurel/buffers/qslice.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace qurel::buffers;
using Bytes = std::vector<std::uint8_t>;

using qurel::fuzz::check;

// Hands out the input's bytes; zeros once it is used up (then `done()` is true).
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
  bool done() const { return at_ >= data_.size(); }
  std::uint8_t byte() { return done() ? 0 : data_[at_++]; }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, data_.size() - std::min(at_, data_.size()));
    auto out = data_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

void fuzz_bbuf(Input& in) {
  auto buf = BBuf::with_capacity(in.byte() % 64);
  Bytes model;
  std::vector<std::size_t> marks;
  for (int step = 0; step < 64 && !in.done(); ++step) {
    switch (in.byte() % 5) {
      case 0: {
        std::uint8_t b = in.byte();
        bool fits = model.size() < buf.capacity();
        check(buf.write_u8(b).has_value() == fits, "BBuf write_u8 outcome");
        if (fits) model.push_back(b);
        break;
      }
      case 1: {
        auto bytes = in.bytes(in.byte() % 16);
        bool fits = model.size() + bytes.size() <= buf.capacity();
        check(buf.write_exact(bytes).has_value() == fits, "BBuf write_exact outcome");
        if (fits) model.insert(model.end(), bytes.begin(), bytes.end());
        break;
      }
      case 2: {
        auto bytes = in.bytes(in.byte() % 16);
        std::size_t n = std::min(bytes.size(), buf.capacity() - model.size());
        check(buf.write_partial(bytes) == n, "BBuf write_partial count");
        model.insert(model.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        break;
      }
      case 3:
        marks.push_back(buf.mark());
        break;
      default:
        while (!marks.empty() && marks.back() > model.size()) marks.pop_back();
        if (!marks.empty()) {
          buf.rewind(marks.back());
          model.resize(marks.back());
          marks.pop_back();
        }
        break;
    }
    check(same(buf.bytes(), model), "BBuf bytes differ from the model");
    check(buf.remaining() == buf.capacity() - model.size(), "BBuf remaining");
  }
}

void fuzz_reader(Input& in) {
  Bytes flat;
  QBuf buf;
  for (std::size_t pieces = in.byte() % 8; pieces > 0; --pieces) {
    auto piece = in.bytes(in.byte() % 12);
    buf.push(QSlice::copy_of(piece));
    flat.insert(flat.end(), piece.begin(), piece.end());
  }
  QBufReader r(buf);
  std::size_t pos = 0;
  std::vector<std::pair<QBufReader::Mark, std::size_t>> marks;
  for (int step = 0; step < 64 && !in.done(); ++step) {
    const std::size_t left = flat.size() - pos;
    const auto rest = std::span<const std::uint8_t>(flat).subspan(pos);
    const auto contiguous = r.contiguous_rest();
    check(r.remaining() == left, "reader remaining");
    check(contiguous.size() <= left && same(contiguous, rest.first(contiguous.size())), "contiguous_rest");
    check(left == 0 || !contiguous.empty(), "contiguous_rest empty before the end");
    const std::size_t n = in.byte() % 20;
    switch (in.byte() % 8) {
      case 0: {
        auto b = r.read_u8();
        check(b.has_value() == (left > 0) && (!b || *b == flat[pos]), "read_u8");
        pos += b ? 1 : 0;
        break;
      }
      case 1: {
        auto b = r.peek_u8();
        check(b.has_value() == (left > 0) && (!b || *b == flat[pos]), "peek_u8");
        break;
      }
      case 2: {
        Bytes out(n);
        bool ok = r.read_exact(out).has_value();
        check(ok == (n <= left) && (!ok || same(out, rest.first(n))), "read_exact");
        pos += ok ? n : 0;
        break;
      }
      case 3: {
        bool ok = r.skip(n).has_value();
        check(ok == (n <= left), "skip");
        pos += ok ? n : 0;
        break;
      }
      case 4: {
        auto s = r.read_slice(n);
        check(s.has_value() == (n <= left) && (!s || same(s->bytes(), rest.first(n))), "read_slice");
        check(!s || n == 0 || n > contiguous.size() || s->data() == contiguous.data(), "read_slice copied");
        pos += s ? n : 0;
        break;
      }
      case 5: {
        auto q = r.read_qbuf(n);
        check(q.has_value() == (n <= left) && (!q || same(q->to_vec(), rest.first(n))), "read_qbuf");
        pos += q ? n : 0;
        break;
      }
      case 6: {
        auto s = r.next_slice(n);
        check(s.has_value() == (left > 0 && n > 0), "next_slice outcome");
        if (s) {
          check(s->len() == std::min(n, contiguous.size()) && s->data() == contiguous.data(), "next_slice");
          pos += s->len();
        }
        break;
      }
      default:
        if (n % 2 == 0 || marks.empty()) {
          marks.emplace_back(r.mark(), pos);
        } else {
          r.rewind(marks.back().first);
          pos = marks.back().second;
          marks.pop_back();
        }
        break;
    }
  }
}

void fuzz_writer(Input& in) {
  QBuf out;
  Bytes model;
  {
    QBufWriter w(out);
    for (int step = 0; step < 32 && !in.done(); ++step) {
      auto bytes = in.bytes(in.byte() % 10);
      switch (in.byte() % 3) {
        case 0:
          for (auto b : bytes) check(w.write_u8(b).has_value(), "write_u8");
          break;
        case 1:
          check(w.write_exact(bytes).has_value(), "write_exact");
          break;
        default:
          check(w.write_slice(QSlice::copy_of(bytes)).has_value(), "write_slice");
          break;
      }
      model.insert(model.end(), bytes.begin(), bytes.end());
    }
  }
  check(out.to_vec() == model, "QBufWriter bytes differ from the model");
  for (const auto& s : out.slices()) check(!s.empty(), "QBufWriter kept an empty slice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(std::span(data, size));
  while (!in.done()) {
    switch (in.byte() % 3) {
      case 0: fuzz_bbuf(in); break;
      case 1: fuzz_reader(in); break;
      default: fuzz_writer(in); break;
    }
  }
  return 0;
}
