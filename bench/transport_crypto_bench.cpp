// What the handshake's cryptography costs: sealing and opening a cookie (against the
// unauthenticated AES-128-ECB form with generator padding, measured in the same loop as a
// baseline), the initial sequence number's SHAKE128, the password proof's HMAC, the RSA key
// generation a manager pays once, one RSA nonce round trip, the RSA work of a whole public-key
// handshake (both sides, through the extension's steps) and the multilink identity a manager
// with max_links above 1 makes at build.
#include <qurel/crypto/block_cipher.hpp>
#include <qurel/crypto/chacha20_generator.hpp>
#include <qurel/crypto/hmac.hpp>
#include <qurel/crypto/private_key.hpp>
#include <qurel/crypto/shake128.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/auth/pubkey.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/multilink.hpp>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

namespace crypto = qurel::crypto;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

crypto::ChaCha20Generator bench_generator() { return crypto::ChaCha20Generator::from_seed(std::array<std::uint8_t, 32>{9}); }

template <class T>
T checked(qurel::QResult<T> result) {
  if (!result) std::abort();
  return std::move(*result);
}

// The unauthenticated form: pad to 16 bytes with the generator's low bytes, AES-128-ECB each
// block, and back. One context per call, as the sealed form does.
Bytes ecb_seal_open(const std::array<std::uint8_t, 16>& key, const Bytes& plain, crypto::ChaCha20Generator& rng) {
  Bytes padded = plain;
  while (padded.size() % 16 != 0) padded.push_back(static_cast<std::uint8_t>(rng.next32()));
  Bytes sealed(padded.size());
  Bytes opened(padded.size());
  int len = 0;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> enc(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex2(enc.get(), EVP_aes_128_ecb(), key.data(), nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(enc.get(), 0);
  EVP_EncryptUpdate(enc.get(), sealed.data(), &len, padded.data(), static_cast<int>(padded.size()));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> dec(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  EVP_DecryptInit_ex2(dec.get(), EVP_aes_128_ecb(), key.data(), nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(dec.get(), 0);
  EVP_DecryptUpdate(dec.get(), opened.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
  return opened;
}

// state.range(0): plaintext bytes (about 60 for a plain cookie, about 330 with a 2048-bit
// multilink key). Time per iteration is one seal and one open; the ECB baseline runs in the
// same loop and the ratio is reported as a counter.
void BM_CookieSealOpen(benchmark::State& state) {
  const std::array<std::uint8_t, 16> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto cipher = crypto::BlockCipher::create(key);
  auto rng = bench_generator();
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  constexpr int kBatch = 16;
  Clock::duration sealed_time{};
  Clock::duration baseline_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto opened = cipher.decrypt(checked(cipher.encrypt(plain, rng)));
      benchmark::DoNotOptimize(opened);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto opened = ecb_seal_open(key, plain, rng);
      benchmark::DoNotOptimize(opened);
    }
    const auto t2 = Clock::now();
    sealed_time += t1 - t0;
    baseline_time += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / kBatch);
  }
  const double per_op = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ecb_baseline_us"] = std::chrono::duration<double, std::micro>(baseline_time).count() / per_op;
  state.counters["ratio_vs_ecb"] =
      std::chrono::duration<double>(sealed_time).count() / std::chrono::duration<double>(baseline_time).count();
}
BENCHMARK(BM_CookieSealOpen)->Arg(64)->Arg(330)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What the initial sequence number hashes: two 16-byte node ids, 4 output bytes.
void BM_ComputeSnShake128(benchmark::State& state) {
  const std::array<std::uint8_t, 16> a{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                       0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
  const std::array<std::uint8_t, 16> b{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                       0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
  std::array<std::uint8_t, 4> out{};
  for (auto _ : state) {
    if (!crypto::shake128({a, b}, out)) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ComputeSnShake128);

// A password proof: the key is the 8-byte nonce, the data a 16-byte password.
void BM_HmacSign(benchmark::State& state) {
  const std::array<std::uint8_t, 8> key{1, 2, 3, 4, 5, 6, 7, 8};
  const std::array<std::uint8_t, 16> data{};
  for (auto _ : state) {
    auto digest = checked(crypto::hmac::sign(key, data));
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_HmacSign);

void BM_GeneratorNext64(benchmark::State& state) {
  auto rng = bench_generator();
  for (auto _ : state) benchmark::DoNotOptimize(rng.next64());
}
BENCHMARK(BM_GeneratorNext64);

// Key generation time varies with how soon primes turn up: give it enough runs.
void BM_RsaKeyGeneration(benchmark::State& state) {
  for (auto _ : state) {
    auto key = checked(crypto::QPrivateKey::generate(static_cast<std::size_t>(state.range(0))));
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_RsaKeyGeneration)->Arg(512)->Arg(2048)->MinTime(5.0)->Unit(benchmark::kMillisecond);

// One nonce round trip: encrypt 8 bytes with the public key, decrypt with the private key.
void BM_RsaEncryptDecrypt(benchmark::State& state) {
  const auto key = checked(crypto::QPrivateKey::generate(static_cast<std::size_t>(state.range(0))));
  const Bytes nonce{1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    auto plain = checked(key.decrypt(checked(key.public_key().encrypt(nonce))));
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_RsaEncryptDecrypt)->Arg(512)->Arg(2048)->Unit(benchmark::kMicrosecond);

// Both sides' RSA work in one public-key handshake: the acceptor encrypts its nonce for the
// opener, the opener decrypts it and encrypts it again for the acceptor, the acceptor decrypts
// and compares. state.range(0): both keys' modulus bits.
void BM_PubKeyHandshakeRsaWork(benchmark::State& state) {
  namespace auth = qurel::transport::establishment::ext::auth;
  const auto bits = static_cast<std::size_t>(state.range(0));
  auto store = [&] {
    auth::AuthPubKey keys(checked(crypto::QPrivateKey::generate(bits)));
    keys.disable_lookup();
    return std::make_shared<qurel::sync::AsyncRwLock<auth::AuthPubKey>>(std::move(keys));
  };
  const auth::AuthPubKeyFsm opener(store());
  const auth::AuthPubKeyFsm acceptor(store());
  auto rng = bench_generator();
  for (auto _ : state) {
    auth::pubkey::StateOpen open_state;
    auth::pubkey::StateAccept accept_state;
    const auto init_syn = opener.send_init_syn(open_state);
    if (!acceptor.recv_init_syn(accept_state, init_syn, rng)) std::abort();
    if (!opener.recv_init_ack(open_state, acceptor.send_init_ack(accept_state))) std::abort();
    if (!acceptor.recv_open_syn(accept_state, opener.send_open_syn(open_state))) std::abort();
  }
}
BENCHMARK(BM_PubKeyHandshakeRsaWork)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// The multilink identity: a 2048-bit key pair, once per manager build with max_links above 1.
void BM_MultiLinkIdentity(benchmark::State& state) {
  for (auto _ : state) {
    auto identity = checked(qurel::transport::establishment::ext::MultiLink::make(true));
    benchmark::DoNotOptimize(identity);
  }
}
BENCHMARK(BM_MultiLinkIdentity)->MinTime(10.0)->Unit(benchmark::kMillisecond);

}  // namespace
