// The core session's cost over the stack's own, in the same run:
//  - per received sample, at 64 B and 64 KiB: the stale-control test plus Sample::from_qurel
//    (a timestamped sample on a track key: the test reads the timestamp and the key), against
//    copying the same payload into a new vector (Cost); with a cipher, the same against a bare
//    crypto_secretbox_open_easy of the envelope's box into a preallocated buffer (Cost);
//  - messages/s over a loopback pair of peer sessions, bursts of 1000 messages: core put
//    (reliable: Block) to a core subscriber read with recv, against the stack's put (Block) to
//    a FIFO subscriber read with recv_async, on the same pair (Rate); with a cipher on both
//    core ends, the same anchor.
#include <velko/core/control.hpp>
#include <velko/core/e2e.hpp>
#include <velko/core/session.hpp>
#include <velko/core/test_support/loopback_pair.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/runtime/runtime.hpp>

#include "support/bare_box.hpp"
#include "support/ratio.hpp"
#include "support/require.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using qurel::bench::require;
using velko::core::E2eCipher;
using velko::core::Session;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kPrefix = "velko/acme/";
constexpr std::string_view kTrack = "velko/acme/r1/video/c0";
constexpr std::size_t kBurst = 1000;

const E2eCipher& cipher() {
  static const E2eCipher c = E2eCipher::from_base64(E2eCipher::generate_key_base64()).value();
  return c;
}

Bytes payload(std::size_t size) {
  Bytes out(size);
  randombytes_buf(out.data(), out.size());
  return out;
}

qurel::Sample received(qurel::QBytes payload) {
  return qurel::Sample{.key_expr = qurel::KeyExpr::try_from(kTrack).value(),
                       .payload = std::move(payload),
                       .timestamp = qurel::protocol::Timestamp{qurel::protocol::NTP64::now(),
                                                               qurel::protocol::QurelIdProto::rand()}};
}

void convert(benchmark::State& state, std::size_t size, bool sealed) {
  const Bytes data = payload(size);
  std::optional<E2eCipher> with;
  if (sealed) with = cipher();
  const qurel::Sample sample = received(sealed ? qurel::QBytes(cipher().seal(kTrack, data).value()) : qurel::QBytes(data));
  const std::uint64_t now = velko::core::time_sync::local_us();
  for (auto _ : state) {
    const bool stale = velko::core::control::is_stale_control_sample(sample, now);
    auto converted = velko::core::Sample::from_qurel(sample, kPrefix, with);
    if (stale || !converted) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(converted->payload.data());
  }
}

void copy_bare(benchmark::State& state, std::size_t size) {
  const qurel::Sample sample = received(qurel::QBytes(payload(size)));
  for (auto _ : state) {
    const auto bytes = sample.payload.to_bytes();
    Bytes copy(bytes.bytes().begin(), bytes.bytes().end());
    benchmark::DoNotOptimize(copy.data());
  }
}

// The pair, the sessions and the subscribers of the throughput rows, declared once: a
// subscriber declared again for each run would leave a moment where the sender knows neither
// the old declaration nor the new one, and drops what it puts then.
struct Fabric {
  velko::core::test_support::LoopbackPair pair;
  Session sender = Session::from_existing(pair.first(), info());
  Session receiver = Session::from_existing(pair.second(), info());
  Session sealed_sender = with_cipher(sender);
  Session sealed_receiver = with_cipher(receiver);
  velko::core::Subscriber core = routed(receiver.subscribe("bench/core"), "velko/acme/bench/core");
  velko::core::Subscriber sealed = routed(sealed_receiver.subscribe("bench/sealed"), "velko/acme/bench/sealed");
  qurel::Subscriber stack = routed(pair.second().declare_subscriber(qurel::KeyExpr::try_from(kStackKey)).wait(), kStackKey);

  static constexpr std::string_view kStackKey = "velko/acme/bench/stack";

  static velko::core::auth::ConnectionInfo info() {
    velko::core::auth::ConnectionInfo i;
    i.org = "acme";
    return i;
  }
  static Session with_cipher(Session session) {
    session.set_e2e(cipher());
    return session;
  }
  template <class S>
  typename S::value_type routed(S subscriber, std::string_view key) {
    require(subscriber.has_value(), "subscriber");
    require(velko::core::test_support::LoopbackPair::wait_for_subscriber(pair.first(), key), "route");
    return std::move(*subscriber);
  }
};

Fabric& fabric() {
  static Fabric* f = new Fabric();
  return *f;
}

// Puts bursts of kBurst with `put` while a task on the App pool receives them with `receive`.
template <class Put, class Receive>
void bursts(benchmark::State& state, Put put, Receive receive) {
  for (auto _ : state) {
    auto reading = qurel::runtime::spawn(qurel::runtime::QRuntime::App, receive());
    for (std::size_t i = 0; i < kBurst; ++i) {
      if (!put()) state.SkipWithError("put failed");
    }
    auto done = reading.wait();
    if (!done || !*done) state.SkipWithError("receive failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
}

qurel::asio::awaitable<bool> receive_core(const velko::core::Subscriber& subscriber) {
  for (std::size_t i = 0; i < kBurst; ++i) {
    auto sample = co_await subscriber.recv();
    if (!sample) co_return false;
  }
  co_return true;
}

qurel::asio::awaitable<bool> receive_stack(qurel::FifoChannelHandler<qurel::Sample> fifo) {
  for (std::size_t i = 0; i < kBurst; ++i) {
    auto sample = co_await fifo.recv_async();
    if (!sample) co_return false;
  }
  co_return true;
}

void core_burst(benchmark::State& state, std::size_t size, bool sealed) {
  Fabric& f = fabric();
  const Session& sender = sealed ? f.sealed_sender : f.sender;
  const velko::core::Subscriber& subscriber = sealed ? f.sealed : f.core;
  const std::string key = sealed ? "bench/sealed" : "bench/core";
  const Bytes data = payload(size);
  bursts(
      state,
      [&] { return sender.put(key, qurel::QBytes(std::span<const std::uint8_t>(data)), {.reliable = true}).has_value(); },
      [&] { return receive_core(subscriber); });
}

void stack_burst(benchmark::State& state, std::size_t size) {
  Fabric& f = fabric();
  const Bytes data = payload(size);
  bursts(
      state,
      [&] {
        return f.pair.first()
            .put(qurel::KeyExpr::try_from(Fabric::kStackKey), qurel::QBytes(std::span<const std::uint8_t>(data)))
            .congestion_control(qurel::CongestionControl::Block)
            .wait()
            .has_value();
      },
      [&] { return receive_stack(*f.stack.handler()); });
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  if (sodium_init() < 0) std::abort();
  for (const auto& [size, label] : {std::pair<std::size_t, const char*>{64, "64B"}, {65536, "64KiB"}}) {
    const std::string l = label;
    add("convert/core " + l, [size](benchmark::State& s) { convert(s, size, false); });
    add("convert/copy " + l, [size](benchmark::State& s) { copy_bare(s, size); });
    compare("sample " + l + " core / copy", "convert/core " + l, "convert/copy " + l, Compare::Cost);
    add("convert/core sealed " + l, [size](benchmark::State& s) { convert(s, size, true); });
    // The envelope's plaintext: topic length, topic, payload.
    add("convert/bare open " + l,
        [size](benchmark::State& s) { qurel::bench::bare_box_open(s, 2 + kTrack.size() + size); });
    compare("sample " + l + " core sealed / bare open", "convert/core sealed " + l, "convert/bare open " + l,
            Compare::Cost);
    add("messages/core " + l, [size](benchmark::State& s) { core_burst(s, size, false); });
    add("messages/stack " + l, [size](benchmark::State& s) { stack_burst(s, size); });
    add("messages/core sealed " + l, [size](benchmark::State& s) { core_burst(s, size, true); });
    compare("messages " + l + " core / stack", "messages/core " + l, "messages/stack " + l, Compare::Rate);
    compare("messages " + l + " core sealed / stack", "messages/core sealed " + l, "messages/stack " + l,
            Compare::Rate);
  }
  return true;
}();

}  // namespace
