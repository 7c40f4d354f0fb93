// The statistics operators publish about a robot's streams, read into the external signals of
// a store (network_state_signals.hpp): three tasks, one per key under velko/{org}/{robot}/:
//   "*/stats/arq"  ARQ reports, JSON, one per source (the chunk "*" names it);
//   "stats/cc"     congestion-control (TWCC) arrival reports, binary;
//   "stats/e2e"    end-to-end reports, JSON: glass-to-glass, round trip, real jitter.
// Payloads are read as they arrive, never opened as envelopes. Outside input read leniently:
// invalid JSON is dropped, a mistyped or missing member reads as 0 (or absent, or leaves the
// value as it was), and binary reports are length-checked before every read.
// TWCC report: reference time (u64, big-endian, µs), entry count n (u16, big-endian), then n
// entries of 12 bytes: sequence number (u64, big-endian) and arrival offset after the
// reference time (i32, little-endian, µs). Entries are read while whole ones remain.
// Thread safety: spawn_external_subscribers from any thread; parse_arq is a pure function;
// parse_twcc_jitter and apply_e2e_report change only the signals they are given, which their
// caller holds locked.
#pragma once

#include <velko/network/network_state.hpp>
#include <velko/network/network_state_signals.hpp>

#include <velko/core/spawn_logged.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qurel {
class Session;
}  // namespace qurel

namespace velko::network::network_state {

// Starts the three tasks on `executor`, each with its own copy of `session` and a subscriber
// (FIFO of 256) on its key, writing into `into` (which must outlive them). A key that is not a
// valid key expression (an empty organisation or robot, say) or a subscription that fails ends
// only its own task, without a message. Each task ends once its subscriber's channel closes,
// normally when the session closes. The handles may be dropped: the tasks run on.
std::array<core::SpawnHandle, 3> spawn_external_subscribers(const boost::asio::any_io_executor& executor,
                                                            const qurel::Session& session, std::string_view org,
                                                            std::string_view robot,
                                                            NetworkSignals& into = process_signals());

// The ARQ statistics of one report: the counters of its `confirmed` and `predicted` objects
// and its `loss_runs` object. A counter that is missing, negative, fractional or not a number
// reads as 0; a 16-bit run field keeps the low 16 bits; `mean_run` and `mean_good_run` take any
// number; `loss_runs` is present only when the member is an object, and `hist` only when it is
// an array, whose elements that are not arrays starting with two non-negative integers are
// skipped. A value that is not an object gives all zeros. Never fails.
ArqStats parse_arq(const nlohmann::json& report);

// Feeds one TWCC report into the transport-wide jitter estimate: the entries' arrival times in
// sequence order, carried across reports; each change between consecutive gaps moves the
// estimate (ms) by 1/16 of the difference; a gap that is negative or of a second or more
// restarts the gap history. A report shorter than 10 bytes changes nothing; any other sets
// cc_updated_at to `now`.
void parse_twcc_jitter(std::span<const std::uint8_t> report, ExternalSignals& signals, Instant now);

// Stores the numbers among `g2gMs`, `rttMs` and `realJitterMs` (other members leave their value
// as it was) and sets e2e_updated_at to `now`, whatever the value holds.
void apply_e2e_report(const nlohmann::json& report, ExternalSignals& signals, Instant now);

}  // namespace velko::network::network_state
