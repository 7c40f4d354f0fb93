// Operation-sequence fuzz target for the RLNC decoder. The first byte picks one of two games:
//  - stream: an encoder (window, rate, packet sizes, losses and arrival order from the input)
//    feeds the decoder; every recovered packet must be the one the encoder was given;
//  - hostile: sources with chosen sequences and bytes, and repair bodies through the parser,
//    raw or laid out with chosen fields (wrapped bases, huge lengths, n up to 255).
// In both, after every operation: pending equations never exceed the capacity and none is
// wider than the width limit.
#include "fuzz_check.hpp"

#include <velko/media_wire/big_endian.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace {

using qurel::fuzz::check;
using namespace velko::transport_core;
using Bytes = std::vector<std::byte>;

Bytes take_bytes(FuzzedDataProvider& in, std::size_t max) {
  auto raw = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, max));
  Bytes out(raw.size());
  std::transform(raw.begin(), raw.end(), out.begin(), [](std::uint8_t b) { return static_cast<std::byte>(b); });
  return out;
}

void check_bounds(const SlidingWindowDecoder& decoder, std::size_t capacity, std::uint64_t horizon) {
  check(decoder.pending().size() <= std::max<std::size_t>(capacity, 1), "pending equations stay within the capacity");
  const std::uint64_t width = std::clamp<std::uint64_t>(horizon > 65536 ? 65536 : 2 * horizon, 32, 65536);
  for (const auto& e : decoder.pending()) {
    check(e.coefficients.size() <= width, "no pending equation is wider than the width limit");
    check(!e.coefficients.empty(), "a pending equation has coefficients");
  }
}

void stream(FuzzedDataProvider& in) {
  const std::uint64_t horizon = in.ConsumeIntegralInRange<std::uint64_t>(0, 600);
  const std::size_t capacity = in.ConsumeIntegralInRange<std::size_t>(0, 130);
  auto decoder = SlidingWindowDecoder::create(capacity, horizon);
  auto encoder = SlidingWindowEncoder::create(in.ConsumeIntegralInRange<std::size_t>(0, 33),
                                              in.ConsumeIntegralInRange<int>(0, 30) / 10.0f);
  std::map<std::uint64_t, Bytes> sent;
  std::deque<std::pair<std::uint64_t, Bytes>> in_flight;  // sequence, or a repair body (sequence 0)
  std::deque<bool> is_repair;
  std::uint64_t sequence = in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>() : 1;
  for (int step = 0; step < 300 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
      case 1: {  // the sender sends a packet (a skipped sequence now and then)
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) ++sequence;
        Bytes packet = take_bytes(in, 1500);
        auto added = encoder.add_packet(sequence, packet);
        sent[sequence] = packet;
        in_flight.emplace_back(sequence, std::move(packet));
        is_repair.push_back(false);
        for (auto& body : added.repairs) {
          in_flight.emplace_back(0, std::move(body));
          is_repair.push_back(true);
        }
        ++sequence;
        break;
      }
      case 2:
        encoder.resize_window(in.ConsumeIntegralInRange<std::size_t>(0, 33));
        encoder.repair_rate = in.ConsumeIntegralInRange<int>(0, 30) / 10.0f;
        break;
      default: {  // one message in flight arrives, is lost, or is overtaken
        if (in_flight.empty()) break;
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, std::min<std::size_t>(in_flight.size() - 1, 8));
        const bool lost = in.ConsumeIntegralInRange<int>(0, 3) == 0;
        auto [seq, data] = std::move(in_flight[at]);
        const bool repair = is_repair[at];
        in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(at));
        is_repair.erase(is_repair.begin() + static_cast<std::ptrdiff_t>(at));
        if (lost) break;
        RecoveredPackets out;
        if (repair) {
          auto e = parse_rlnc_repair(data);
          check(e.has_value(), "every body the encoder writes parses");
          out = decoder.add_repair(*e);
        } else {
          out = decoder.add_source(seq, data);
        }
        for (const auto& [s, bytes] : out) {
          auto it = sent.find(s);
          check(it != sent.end() && it->second == bytes, "a recovered packet is the one that was sent");
        }
        break;
      }
    }
    check_bounds(decoder, capacity, horizon);
  }
}

void hostile(FuzzedDataProvider& in) {
  const std::uint64_t horizon = in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>()
                                                 : in.ConsumeIntegralInRange<std::uint64_t>(0, 600);
  const std::size_t capacity = in.ConsumeIntegralInRange<std::size_t>(0, 130);
  auto decoder = SlidingWindowDecoder::create(capacity, horizon);
  const std::uint64_t near = in.ConsumeIntegral<std::uint64_t>();
  for (int step = 0; step < 300 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: {
        const std::uint64_t s = in.ConsumeBool() ? near + in.ConsumeIntegralInRange<std::uint64_t>(0, 100)
                                                 : in.ConsumeIntegral<std::uint64_t>();
        decoder.add_source(s, take_bytes(in, 300));
        break;
      }
      case 1: {
        if (auto e = parse_rlnc_repair(take_bytes(in, 600))) decoder.add_repair(*e);
        break;
      }
      default: {  // a body laid out field by field
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 255);
        Bytes body(15);
        velko::media_wire::write_be(std::span(body).subspan(0), in.ConsumeIntegral<std::uint16_t>());
        const std::uint64_t base = in.ConsumeBool() ? near + in.ConsumeIntegralInRange<std::uint64_t>(0, 100)
                                                    : in.ConsumeIntegral<std::uint64_t>();
        velko::media_wire::write_be(std::span(body).subspan(2), base);
        body[10] = static_cast<std::byte>(n);
        const std::uint32_t l = in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>()
                                                 : in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
        velko::media_wire::write_be(std::span(body).subspan(11), l);
        for (std::size_t i = 0; i < n; ++i) {
          Bytes length(4);
          velko::media_wire::write_be(std::span(length), in.ConsumeIntegralInRange<std::uint32_t>(0, 400));
          body.insert(body.end(), length.begin(), length.end());
        }
        const Bytes rest = take_bytes(in, n + std::min<std::size_t>(l, 300));
        body.insert(body.end(), rest.begin(), rest.end());
        if (auto e = parse_rlnc_repair(body)) {
          check(n >= 1 && n <= 32 && body.size() >= 15 + 5 * n + l, "a parsed body has the bytes it declares");
          check(e->base <= UINT64_MAX - (n - 1), "a parsed body's positions do not wrap");
          decoder.add_repair(*e);
        }
        break;
      }
    }
    check_bounds(decoder, capacity, horizon);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    stream(in);
  } else {
    hostile(in);
  }
  return 0;
}
