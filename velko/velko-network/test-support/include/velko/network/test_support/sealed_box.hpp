// The telemetry collector's side of sealed telemetry, for tests: a recipient key pair made at
// test time, and opening an envelope as the collector does (the magic, then a sealed box).
// Thread safety: plain values and a pure function.
#pragma once

#include <velko/network/brain_crypto.hpp>

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velko::network::test_support {

struct KeyPair {
  KeyPair() {
    if (sodium_init() >= 0) crypto_box_keypair(pk.data(), sk.data());
  }
  brain_crypto::PublicKey pk{};
  std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> sk{};
};

// The payload of `envelope`, or nothing when it is not one sealed to `to`.
inline std::optional<std::vector<std::uint8_t>> open_envelope(std::span<const std::uint8_t> envelope,
                                                              const KeyPair& to) {
  if (envelope.size() < brain_crypto::OVERHEAD ||
      std::string_view(reinterpret_cast<const char*>(envelope.data()), 4) != brain_crypto::MAGIC) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(envelope.size() - brain_crypto::OVERHEAD);
  if (crypto_box_seal_open(out.data(), envelope.data() + 4, envelope.size() - 4, to.pk.data(), to.sk.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace velko::network::test_support
