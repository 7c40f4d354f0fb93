// The end-to-end envelope against libsodium's bare secret box in the same run, at 1 KiB,
// 64 KiB and 1 MiB of payload on a topic of 22 bytes (a track key):
//  - seal: E2eCipher::seal (a fresh nonce, the envelope allocated and filled once, the
//    plaintext encrypted in place) against crypto_secretbox_easy of a plaintext of the same
//    size into a preallocated buffer;
//  - open: E2eCipher::open (the ciphertext copied into the one buffer it returns, opened in
//    place, the topic moved out of its front) against crypto_secretbox_open_easy of the same
//    box into a preallocated buffer.
// MB/s of payload; the envelope does the box's work plus one copy of the bytes (and, opening,
// the move of the payload to the front).
#include <velko/core/e2e.hpp>

#include "support/bare_box.hpp"
#include "support/ratio.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using velko::core::E2eCipher;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTopic = "velko/acme/r1/video/c0";

const E2eCipher& cipher() {
  static const E2eCipher c = [] {
    auto made = E2eCipher::from_base64(E2eCipher::generate_key_base64());
    if (!made) std::abort();
    return *made;
  }();
  return c;
}

Bytes payload(std::size_t size) {
  Bytes out(size);
  randombytes_buf(out.data(), out.size());
  return out;
}

std::size_t plaintext_size(std::size_t size) { return 2 + kTopic.size() + size; }

void seal_envelope(benchmark::State& state, std::size_t size) {
  const Bytes data = payload(size);
  for (auto _ : state) {
    auto envelope = cipher().seal(kTopic, data);
    if (!envelope) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(envelope->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void seal_bare(benchmark::State& state, std::size_t size) {
  const Bytes plaintext = payload(plaintext_size(size));
  Bytes box(plaintext.size() + crypto_secretbox_MACBYTES);
  unsigned char key[crypto_secretbox_KEYBYTES];
  unsigned char nonce[crypto_secretbox_NONCEBYTES];
  crypto_secretbox_keygen(key);
  for (auto _ : state) {
    randombytes_buf(nonce, sizeof nonce);  // as seal draws its nonce
    crypto_secretbox_easy(box.data(), plaintext.data(), plaintext.size(), nonce, key);
    benchmark::DoNotOptimize(box.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void open_envelope(benchmark::State& state, std::size_t size) {
  const Bytes envelope = cipher().seal(kTopic, payload(size)).value();
  for (auto _ : state) {
    auto opened = cipher().open(kTopic, envelope);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void open_bare(benchmark::State& state, std::size_t size) {
  qurel::bench::bare_box_open(state, plaintext_size(size));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  if (sodium_init() < 0) std::abort();
  for (const auto& [size, label] : {std::pair<std::size_t, const char*>{1024, "1KiB"}, {65536, "64KiB"},
                                    {1048576, "1MiB"}}) {
    const std::string l = label;
    add("seal/envelope " + l, [size](benchmark::State& s) { seal_envelope(s, size); });
    add("seal/bare box " + l, [size](benchmark::State& s) { seal_bare(s, size); });
    compare("seal " + l + " envelope / bare box", "seal/envelope " + l, "seal/bare box " + l, Compare::Rate);
    add("open/envelope " + l, [size](benchmark::State& s) { open_envelope(s, size); });
    add("open/bare box " + l, [size](benchmark::State& s) { open_bare(s, size); });
    compare("open " + l + " envelope / bare box", "open/envelope " + l, "open/bare box " + l, Compare::Rate);
  }
  return true;
}();

}  // namespace
