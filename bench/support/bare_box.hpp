// The anchor of every opening measured against libsodium: crypto_secretbox_open_easy of one box
// of `plaintext_size` bytes into a preallocated buffer, per iteration. Call sodium_init first.
#pragma once

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qurel::bench {

inline void bare_box_open(benchmark::State& state, std::size_t plaintext_size) {
  std::vector<std::uint8_t> plaintext(plaintext_size);
  randombytes_buf(plaintext.data(), plaintext.size());
  std::vector<std::uint8_t> box(plaintext.size() + crypto_secretbox_MACBYTES);
  std::vector<std::uint8_t> out(plaintext.size());
  unsigned char key[crypto_secretbox_KEYBYTES];
  unsigned char nonce[crypto_secretbox_NONCEBYTES];
  crypto_secretbox_keygen(key);
  randombytes_buf(nonce, sizeof nonce);
  crypto_secretbox_easy(box.data(), plaintext.data(), plaintext.size(), nonce, key);
  for (auto _ : state) {
    if (crypto_secretbox_open_easy(out.data(), box.data(), box.size(), nonce, key) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace qurel::bench
