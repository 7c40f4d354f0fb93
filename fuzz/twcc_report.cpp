// Fuzz target for the TWCC arrival-report reader: the bytes are read as one report, then again
// as a second report that continues the first's gap history. Oracles besides the sanitizers:
//  1. a report shorter than 10 bytes leaves the jitter state as it was, time included;
//  2. any other sets the report time;
//  3. a kept gap lies in [0, 1 s), and the estimate, a smoothed mean of changes between such
//     gaps, stays within [0, 1000) ms.
#include "fuzz_check.hpp"

#include <velko/network/network_state_subscribers.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace {

using qurel::fuzz::check;
namespace ns = velko::network::network_state;

void read_once(std::span<const std::uint8_t> in, ns::ExternalSignals& s, ns::Instant now) {
  const ns::ExternalSignals before = s;
  ns::parse_twcc_jitter(in, s, now);
  if (in.size() < 10) {
    check(s.twcc_last_arrival_us == before.twcc_last_arrival_us && s.twcc_last_delta_us == before.twcc_last_delta_us &&
              s.twcc_jitter_ms == before.twcc_jitter_ms && s.cc_updated_at == before.cc_updated_at,
          "a report shorter than 10 bytes changes nothing");
    return;
  }
  check(s.cc_updated_at == now, "a report of 10 bytes or more sets the report time");
  if (s.twcc_last_delta_us) check(*s.twcc_last_delta_us >= 0 && *s.twcc_last_delta_us < 1'000'000, "kept gaps lie in [0, 1 s)");
  check(s.twcc_jitter_ms >= 0.0f && s.twcc_jitter_ms < 1000.0f, "the estimate stays within [0, 1000) ms");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  ns::ExternalSignals s;
  const ns::Instant t0 = ns::Instant{} + std::chrono::seconds(1);
  read_once(in, s, t0);
  read_once(in, s, t0 + std::chrono::seconds(1));
  return 0;
}
