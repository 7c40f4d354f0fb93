// RLNC repair coding against ISA-L's Reed-Solomon in the same run, on 1,072-byte packets (the
// largest video chunk message) and 1,200-byte ones:
//  - encode: add_packet over `window` packets (source MB/s; one AddedPacket reused, as a sender
//    keeps one), against ec_encode_data with k = window data blocks and m = rate x window
//    parity blocks (data MB/s);
//  - decode: m lost packets of a window rebuilt from the other sources and m repairs (window
//    MB/s), against ISA-L's decode with a fresh matrix inversion per loss pattern (identity
//    rows plus coefficient rows, gf_invert_matrix, ec_init_tables for the m lost rows,
//    ec_encode_data);
//  - region kernel: destination ^= c * source, the portable kernel against ISA-L's dispatch
//    (which kernel ISA-L picked is not observable: the CPU flags that decide it are printed);
//  - stream: 10,000 packets through encoder and decoder with seeded 5 % loss, window 8, rate
//    0.5: delivered MB/s and the loss left after repair.
#include <velko/transport_core/gf256.hpp>
#include <velko/transport_core/internal/gf256_kernels.hpp>
#include <velko/transport_core/rlnc.hpp>

#include "support/ratio.hpp"

#include <isa-l/erasure_code.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace velko::transport_core;
using Bytes = std::vector<std::byte>;

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xFF);
  return out;
}

unsigned char* raw(Bytes& b) { return reinterpret_cast<unsigned char*>(b.data()); }

std::string cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("flags")) continue;
    std::istringstream words(line);
    std::string word, out;
    while (words >> word) {
      if (word == "avx2" || word == "avx512f" || word == "avx512bw" || word == "avx512vl" || word == "gfni") {
        out += (out.empty() ? "" : " ") + word;
      }
    }
    return out.empty() ? "none of avx2 avx512f avx512bw avx512vl" : out;
  }
  return "unknown";
}

// --- encode ---

void encode_ours(benchmark::State& state, std::size_t window, float rate, std::size_t size) {
  std::mt19937_64 rng(1);
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < window; ++i) packets.push_back(random_bytes(rng, size));
  auto encoder = SlidingWindowEncoder::create(window, rate);
  std::uint64_t sequence = 0;
  std::size_t repairs = 0;
  AddedPacket added;  // reused, as a sender keeps one
  for (auto& p : packets) encoder.add_packet(sequence++, p, added);  // a full window from the start
  for (auto _ : state) {
    for (auto& p : packets) {
      encoder.add_packet(sequence++, p, added);
      repairs += added.repairs.size();
      benchmark::DoNotOptimize(added.repairs.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * window * size));
  state.counters["repairs/window"] = static_cast<double>(repairs) / static_cast<double>(state.iterations());
}

void encode_isal(benchmark::State& state, std::size_t window, float rate, std::size_t size) {
  const int k = static_cast<int>(window);
  const int m = static_cast<int>(rate * static_cast<float>(window));
  std::mt19937_64 rng(1);
  std::vector<Bytes> data, parity(m, Bytes(size));
  for (int i = 0; i < k; ++i) data.push_back(random_bytes(rng, size));
  std::vector<unsigned char> matrix((k + m) * k), tables(32 * k * m);
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  ec_init_tables(k, m, matrix.data() + k * k, tables.data());
  std::vector<unsigned char*> in, out;
  for (auto& d : data) in.push_back(raw(d));
  for (auto& p : parity) out.push_back(raw(p));
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(size), k, m, tables.data(), in.data(), out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * window * size));
}

// --- decode ---

// A window of `window` packets of `size` bytes, `lost` of them lost, and `lost` repairs over
// the whole window that our decoder solves.
struct LossCase {
  std::vector<Bytes> packets;
  std::vector<std::size_t> lost;  // positions
  std::vector<Equation> repairs;
};

LossCase make_loss_case(std::size_t window, std::size_t lost, std::size_t size) {
  std::mt19937_64 rng(window * 100 + lost);
  LossCase c;
  for (std::size_t i = 0; i < window; ++i) c.packets.push_back(random_bytes(rng, size));
  std::vector<std::size_t> positions(window);
  for (std::size_t i = 0; i < window; ++i) positions[i] = i;
  std::shuffle(positions.begin(), positions.end(), rng);
  c.lost.assign(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(lost));
  std::sort(c.lost.begin(), c.lost.end());
  auto encoder = SlidingWindowEncoder::create(window, 0);
  for (std::size_t i = 0; i + 1 < window; ++i) encoder.add_packet(i, c.packets[i]);
  encoder.repair_rate = static_cast<float>(lost);
  for (auto& body : encoder.add_packet(window - 1, c.packets.back()).repairs) c.repairs.push_back(*parse_rlnc_repair(body));
  return c;
}

void decode_ours(benchmark::State& state, std::size_t window, std::size_t lost, std::size_t size) {
  LossCase c = make_loss_case(window, lost, size);
  const std::set<std::size_t> lost_set(c.lost.begin(), c.lost.end());
  auto decoder = SlidingWindowDecoder::create(128, 500);
  std::uint64_t base = 0;
  std::size_t recovered = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < window; ++i) {
      if (!lost_set.contains(i)) decoder.add_source(base + i, c.packets[i]);
    }
    for (auto& repair : c.repairs) {
      repair.base = base;  // the same window again, further along the stream
      recovered += decoder.add_repair(repair).size();
    }
    base += window;
  }
  if (recovered != lost * state.iterations()) state.SkipWithError("the decoder left lost packets unrecovered");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * window * size));
  state.counters["recovered/window"] = static_cast<double>(recovered) / static_cast<double>(state.iterations());
}

void decode_isal(benchmark::State& state, std::size_t window, std::size_t lost, std::size_t size) {
  LossCase c = make_loss_case(window, lost, size);
  const int k = static_cast<int>(window);
  const int m = static_cast<int>(lost);
  // The received vectors: the sources that arrived, the repair payloads in the lost rows.
  std::vector<Bytes> inputs(window);
  std::vector<unsigned char> matrix(window * window), inverse(window * window), rows(window * lost),
      tables(32 * window * lost);
  std::vector<Bytes> outputs(lost, Bytes(size));
  std::vector<unsigned char*> in, out;
  for (std::size_t row = 0, next = 0; row < window; ++row) {
    const bool is_lost = std::find(c.lost.begin(), c.lost.end(), row) != c.lost.end();
    inputs[row] = is_lost ? c.repairs[next++].payload : c.packets[row];
    in.push_back(raw(inputs[row]));
  }
  for (auto& o : outputs) out.push_back(raw(o));
  std::size_t singular = 0;
  for (auto _ : state) {
    std::fill(matrix.begin(), matrix.end(), 0);
    for (std::size_t row = 0, next = 0; row < window; ++row) {
      const bool is_lost = std::find(c.lost.begin(), c.lost.end(), row) != c.lost.end();
      if (!is_lost) {
        matrix[row * window + row] = 1;
      } else {
        std::copy(c.repairs[next].coefficients.begin(), c.repairs[next].coefficients.end(), matrix.begin() + row * window);
        ++next;
      }
    }
    singular += gf_invert_matrix(matrix.data(), inverse.data(), k) != 0;
    for (std::size_t i = 0; i < lost; ++i) {
      std::copy_n(inverse.begin() + c.lost[i] * window, window, rows.begin() + i * window);
    }
    ec_init_tables(k, m, rows.data(), tables.data());
    ec_encode_data(static_cast<int>(size), k, m, tables.data(), in.data(), out.data());
    benchmark::ClobberMemory();
  }
  if (singular != 0) state.SkipWithError("the loss pattern is singular");
  if (outputs[0] != c.packets[c.lost[0]]) state.SkipWithError("ISA-L decoded the wrong bytes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * window * size));
}

// --- region kernel ---

void kernel_portable(benchmark::State& state, std::size_t size) {
  std::mt19937_64 rng(5);
  Bytes source = random_bytes(rng, size), destination = random_bytes(rng, size);
  for (auto _ : state) {
    gf256::internal::mul_add_portable(destination, source, 0x8E);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void kernel_isal(benchmark::State& state, std::size_t size) {
  std::mt19937_64 rng(5);
  Bytes source = random_bytes(rng, size), destination = random_bytes(rng, size);
  const auto& table = gf256::internal::nibble_table(0x8E);
  for (auto _ : state) {
    gf_vect_mad(static_cast<int>(size), 1, 0, const_cast<unsigned char*>(table.data()), raw(source), raw(destination));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// --- stream ---

void stream(benchmark::State& state) {
  constexpr int packets = 10000;
  constexpr std::size_t size = 1072;
  std::mt19937_64 rng(9);
  std::vector<Bytes> data;
  for (int i = 0; i < 64; ++i) data.push_back(random_bytes(rng, size));
  std::size_t delivered = 0, lost = 0, dropped = 0;
  for (auto _ : state) {
    std::mt19937_64 loss(42);
    std::bernoulli_distribution drop(0.05);
    auto encoder = SlidingWindowEncoder::create(8, 0.5f);
    auto decoder = SlidingWindowDecoder::create(128, 500);
    std::set<std::uint64_t> missing;
    for (int i = 0; i < packets; ++i) {
      const auto s = static_cast<std::uint64_t>(i);
      auto added = encoder.add_packet(s, data[s % data.size()]);
      if (drop(loss)) {
        missing.insert(s);
        ++dropped;
      } else {
        decoder.add_source(s, data[s % data.size()]);
      }
      for (auto& body : added.repairs) {
        if (drop(loss)) continue;
        for (auto& [seq, bytes] : decoder.add_repair(*parse_rlnc_repair(body))) missing.erase(seq);
      }
    }
    delivered += packets - missing.size();
    lost += missing.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered * size));
  const double sent = static_cast<double>(state.iterations() * packets);
  state.counters["source loss %"] = 100.0 * static_cast<double>(dropped) / sent;
  state.counters["residual loss %"] = 100.0 * static_cast<double>(lost) / sent;
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  benchmark::AddCustomContext("cpu flags deciding ISA-L's kernels", cpu_flags());
  for (std::size_t size : {1072, 1200}) {
    const std::string b = std::to_string(size) + "B";
    for (auto [window, rate] : {std::pair{8, 0.25f}, {16, 0.25f}, {32, 0.25f}, {8, 0.5f}}) {
      // Appended, not "literal" + string&&: gcc 12 at -O3 misreads that insert's bounds.
      std::string shape = "w";
      shape.append(std::to_string(window)).append(" r").append(std::to_string(rate).substr(0, 4)).append(" ").append(b);
      add("encode/rlnc " + shape, [=](benchmark::State& s) { encode_ours(s, window, rate, size); });
      add("encode/isal rs " + shape, [=](benchmark::State& s) { encode_isal(s, window, rate, size); });
      compare("encode " + shape + " rlnc / ISA-L RS", "encode/rlnc " + shape, "encode/isal rs " + shape, Compare::Rate);
    }
    for (auto [window, lost] : {std::pair{16, 1}, {16, 2}, {16, 4}, {32, 1}, {32, 2}, {32, 4}, {32, 8}}) {
      const std::string shape = std::to_string(window) + "+" + std::to_string(lost) + " " + b;
      add("decode/rlnc " + shape, [=](benchmark::State& s) { decode_ours(s, window, lost, size); });
      add("decode/isal " + shape, [=](benchmark::State& s) { decode_isal(s, window, lost, size); });
      compare("decode " + shape + " rlnc / ISA-L", "decode/rlnc " + shape, "decode/isal " + shape, Compare::Rate);
    }
    add("kernel/portable " + b, [=](benchmark::State& s) { kernel_portable(s, size); });
    add("kernel/isal " + b, [=](benchmark::State& s) { kernel_isal(s, size); });
    compare("mul_add " + b + " portable / ISA-L", "kernel/portable " + b, "kernel/isal " + b, Compare::Rate);
  }
  add("stream/10000 packets w8 r0.5 5% loss", stream)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
