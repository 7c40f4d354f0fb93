// The process-wide fabric clock against a bare clock_gettime(CLOCK_REALTIME) in the same run,
// on 1 and on 8 calling threads: ns per time_sync::fabric_now_us() and per
// fabric_now_us_if_synced() with an installed, synced time sync (one registry lookup under its
// lock, a handle of the time sync, a monotonic clock read from the anchor). Media and control
// code calls them per frame and per control sample. The time sync is synced against a time
// service answering on its own session (a local queryable), so the program needs no relay.
#include <velko/core/internal/sync_core.hpp>
#include <velko/core/time_sync.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/api/session.hpp>
#include <qurel/config/config.hpp>
#include <qurel/runtime/runtime.hpp>

#include "support/ratio.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

namespace {

namespace time_sync = velko::core::time_sync;
using velko::core::TimeSync;

// A session answering its own time queries (offset 0), its time sync installed and synced.
struct SyncedClock {
  SyncedClock() {
    auto config = qurel::config::Config::from_json5(
        "{mode: 'peer', listen: {endpoints: []}, scouting: {multicast: {enabled: false}}, "
        "transport: {shared_memory: {enabled: false}}}");
    auto opened = config ? qurel::open(std::move(*config)) : std::unexpected(config.error());
    if (!opened) fail("cannot open the session");
    session.emplace(std::move(*opened));
    auto declared = session->declare_queryable(qurel::KeyExpr::try_from("velko/_time/ping"))
                        .complete(true)
                        .callback([](qurel::Query query) {
                          if (!query.value()) return;
                          const auto bytes = query.value()->payload.to_bytes();
                          const auto ping = velko::core::internal::decode_ping(bytes.bytes());
                          if (!ping) return;
                          const std::uint64_t now = time_sync::local_us();
                          (void)query
                              .reply(qurel::KeyExpr::try_from("velko/_time/ping"),
                                     qurel::QBytes(velko::core::internal::encode_reply(*ping, now, now)))
                              .wait();
                        })
                        .wait();
    if (!declared) fail("cannot declare the time service");
    service.emplace(std::move(*declared));
    sync.emplace(TimeSync::start(*session, qurel::runtime::executor(qurel::runtime::QRuntime::Net)));
    sync->install_global();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!time_sync::synced()) {
      if (std::chrono::steady_clock::now() > deadline) fail("the time sync did not sync");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  [[noreturn]] static void fail(const char* why) {
    std::fprintf(stderr, "fabric clock bench: %s\n", why);
    std::exit(1);
  }

  std::optional<qurel::Session> session;
  std::optional<qurel::Queryable> service;
  std::optional<TimeSync> sync;
};

// Made at the first benchmark that needs it (not during static initialisation: the stack's
// own statics must be ready); it lives until the process ends, as the registry does.
void ensure_synced() {
  static SyncedClock* clock = new SyncedClock;
  (void)clock;
}

void fabric_now(benchmark::State& state) {
  ensure_synced();
  for (auto _ : state) benchmark::DoNotOptimize(time_sync::fabric_now_us());
}

void fabric_now_if_synced(benchmark::State& state) {
  ensure_synced();
  std::size_t unsynced = 0;
  for (auto _ : state) {
    const auto now = time_sync::fabric_now_us_if_synced();
    unsynced += now ? 0 : 1;
    benchmark::DoNotOptimize(now);
  }
  if (unsynced > 0) state.SkipWithError("the time sync went unsynced during the run");
}

void bare_realtime(benchmark::State& state) {
  timespec now{};
  for (auto _ : state) {
    clock_gettime(CLOCK_REALTIME, &now);
    benchmark::DoNotOptimize(now);
  }
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  for (const int threads : {1, 8}) {
    const std::string t = threads == 1 ? "1 thread" : "8 threads";
    add("fabric_now_us/" + t, fabric_now)->Threads(threads);
    add("fabric_now_us_if_synced/" + t, fabric_now_if_synced)->Threads(threads);
    add("clock_gettime realtime/" + t, bare_realtime)->Threads(threads);
    compare("fabric_now_us " + t + " / clock_gettime", "fabric_now_us/" + t, "clock_gettime realtime/" + t,
            Compare::Cost);
    compare("fabric_now_us_if_synced " + t + " / clock_gettime", "fabric_now_us_if_synced/" + t,
            "clock_gettime realtime/" + t, Compare::Cost);
  }
  return true;
}();

}  // namespace
